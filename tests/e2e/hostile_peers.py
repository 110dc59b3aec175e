#!/usr/bin/python3
"""Peers that hold an exit's connection slots without ever authenticating.

  hostile_peers.py tls-idle HOST PORT COUNT SECONDS
      keeps COUNT TLS connections (ALPN h2) open and idle, opening a new one
      whenever the exit closes one, for SECONDS.
  hostile_peers.py quic-halfopen HOST PORT COUNT SECONDS
      keeps COUNT QUIC connections half open: each answers the exit's Retry
      with an Initial carrying only the start of a ClientHello, and never
      more; a new one replaces each the exit gives up on.

Both print one line per second: "open N opened M" (connections held now,
connections started in all).
"""
import asyncio
import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def report(state, stop):
    async def loop():
        while time.monotonic() < stop:
            print(f"open {state['open']} opened {state['opened']}", flush=True)
            await asyncio.sleep(1)
    return loop()


# --- idle TLS -----------------------------------------------------------------

async def tls_idle(host, port, count, seconds):
    stop = time.monotonic() + seconds
    state = {"open": 0, "opened": 0}
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])

    async def holder():
        while time.monotonic() < stop:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(host, port, ssl=context), timeout=5)
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                await asyncio.sleep(0.05)
                continue
            state["opened"] += 1
            state["open"] += 1
            try:
                # Idle: wait for the exit to close the connection.
                await asyncio.wait_for(reader.read(), timeout=max(0.1, stop - time.monotonic()))
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                pass
            state["open"] -= 1
            writer.close()

    await asyncio.gather(report(state, stop), *(holder() for _ in range(count)))


# --- half-open QUIC ------------------------------------------------------------

INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def varint(n):
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return struct.pack(">H", 0x4000 | n)
    return struct.pack(">I", 0x80000000 | n)


def initial_packet(dcid, scid, token, payload):
    """A client Initial with packet number 0, protected as QUIC v1 asks."""
    secret = hkdf_expand_label(hkdf_extract(INITIAL_SALT, dcid), b"client in", 32)
    key = hkdf_expand_label(secret, b"quic key", 16)
    iv = hkdf_expand_label(secret, b"quic iv", 12)
    hp = hkdf_expand_label(secret, b"quic hp", 16)
    pn = b"\x00\x00\x00\x00"
    header = (bytes([0xC3]) + struct.pack(">I", 1) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid +
              varint(len(token)) + token + struct.pack(">H", 0x4000 | (len(pn) + len(payload) + 16)))
    pn_offset = len(header)
    header += pn
    sealed = AESGCM(key).encrypt(iv, payload, header)  # nonce = iv XOR 0
    sample = sealed[4 - len(pn):4 - len(pn) + 16]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    out = bytearray(header + sealed)
    out[0] ^= mask[0] & 0x0F
    for i in range(len(pn)):
        out[pn_offset + i] ^= mask[1 + i]
    return bytes(out)


def crypto_with_partial_hello():
    # A ClientHello's first bytes: type 1 and a length it never reaches.
    hello = bytes([1, 0, 2, 0]) + b"\x03\x03" + os.urandom(32)
    frame = bytes([0x06]) + varint(0) + varint(len(hello)) + hello
    return frame + bytes(1200 - len(frame))  # PADDING up to a full datagram


def parse_retry(packet, our_scid):
    """(the exit's new connection ID, token) of a Retry for us, else None."""
    if len(packet) < 7 or (packet[0] & 0xF0) != 0xF0:
        return None
    at = 5
    dlen = packet[at]
    dcid = packet[at + 1:at + 1 + dlen]
    at += 1 + dlen
    slen = packet[at]
    scid = packet[at + 1:at + 1 + slen]
    at += 1 + slen
    if dcid != our_scid:
        return None
    return scid, packet[at:-16]


class HalfOpen(asyncio.DatagramProtocol):
    def __init__(self, state, done):
        self.state, self.done = state, done
        self.dcid, self.scid = os.urandom(8), os.urandom(8)

    def connection_made(self, transport):
        self.transport = transport
        transport.sendto(initial_packet(self.dcid, self.scid, b"", crypto_with_partial_hello()))

    def datagram_received(self, data, addr):
        retry = parse_retry(data, self.scid)
        if retry is not None:
            new_dcid, token = retry
            self.transport.sendto(initial_packet(new_dcid, self.scid, token, crypto_with_partial_hello()))
            self.state["opened"] += 1
            self.state["open"] += 1
            self.counted = True
            return
        # Anything else (a CONNECTION_CLOSE): the exit gave up on us.
        self.finish()

    def error_received(self, exc):
        self.finish()

    def finish(self):
        if getattr(self, "counted", False):
            self.state["open"] -= 1
            self.counted = False
        if not self.done.done():
            self.done.set_result(None)


async def quic_halfopen(host, port, count, seconds):
    stop = time.monotonic() + seconds
    state = {"open": 0, "opened": 0}
    loop = asyncio.get_running_loop()

    async def holder():
        while time.monotonic() < stop:
            done = loop.create_future()
            transport, proto = await loop.create_datagram_endpoint(
                lambda: HalfOpen(state, done), remote_addr=(host, port), family=socket.AF_INET)
            try:
                # The exit drops a half-open connection after its handshake
                # time-out without a word: start over before that.
                await asyncio.wait_for(done, timeout=min(1.5, max(0.1, stop - time.monotonic())))
            except asyncio.TimeoutError:
                pass
            proto.finish()
            transport.close()

    await asyncio.gather(report(state, stop), *(holder() for _ in range(count)))


def main():
    kind, host, port, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    run = {"tls-idle": tls_idle, "quic-halfopen": quic_halfopen}[kind]
    asyncio.run(run(host, port, count, seconds))


if __name__ == "__main__":
    main()
