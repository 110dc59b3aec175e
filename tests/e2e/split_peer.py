#!/usr/bin/env python3
"""Helpers of the split-routing tests.

  split_peer.py launch NETNS TUN -- CMD...   creates TUN inside NETNS, comes
                                             back and runs CMD with the
                                             descriptor; "{fd}" in CMD is
                                             replaced by its number.
  split_peer.py holder HOST PORT             TCP: accepts and holds every
                                             connection until its peer ends.
  split_peer.py flows HOST PORT N            opens N connections, then one
                                             more; prints "OPEN REFUSED".
  split_peer.py hold HOST PORT               one connection; prints
                                             "connected", then the seconds
                                             until it was closed.
  split_peer.py doh CERT KEY HOST PORT IP    DNS over HTTPS (HTTP/2): every A
                                             query is answered with IP.
"""
import ctypes
import fcntl
import os
import socket
import ssl
import struct
import sys
import threading
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI, IFF_VNET_HDR = 0x0001, 0x1000, 0x4000


def launch(netns, tun, cmd):
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + netns, os.O_RDONLY)
    if libc.setns(there, CLONE_NEWNET) != 0:
        sys.exit("setns: " + os.strerror(ctypes.get_errno()))
    fd = os.open("/dev/net/tun", os.O_RDWR)
    # With a virtio_net_hdr the client may write super-packets; without
    # (MARLEVO_TUN_PLAIN=1) the descriptor is a plain one.
    flags = IFF_TUN | IFF_NO_PI
    if os.environ.get("MARLEVO_TUN_PLAIN", "0") in ("", "0"):
        flags |= IFF_VNET_HDR
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", tun.encode(), flags))
    if libc.setns(home, CLONE_NEWNET) != 0:
        sys.exit("setns back: " + os.strerror(ctypes.get_errno()))
    os.close(home)
    os.close(there)
    os.set_inheritable(fd, True)
    cmd = [a.replace("{fd}", str(fd)) for a in cmd]
    os.execvp(cmd[0], cmd)


def holder(host, port):
    srv = socket.create_server((host, int(port)), backlog=1024, reuse_port=True)

    def serve(c):
        with c:
            while c.recv(65536):
                pass

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def flows(host, port, n):
    socks, opened = [], 0
    for _ in range(int(n)):
        s = socket.create_connection((host, int(port)), timeout=10)
        socks.append(s)
        opened += 1
    try:
        extra = socket.create_connection((host, int(port)), timeout=10)
        refused = "accepted"
        extra.close()
    except ConnectionRefusedError:
        refused = "refused"
    except OSError as e:
        refused = "error:" + type(e).__name__
    print(opened, refused, flush=True)
    for s in socks:
        s.close()


def hold(host, port):
    s = socket.create_connection((host, int(port)), timeout=10)
    s.settimeout(None)
    print("connected", flush=True)
    start = time.monotonic()
    try:
        s.recv(1)
    except OSError:
        pass
    print("closed after %.1f" % (time.monotonic() - start), flush=True)


def answer(query, ip):
    qid = query[:2]
    end = 12
    while query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
    name = []
    i = 12
    while query[i]:
        name.append(query[i + 1:i + 1 + query[i]].decode())
        i += 1 + query[i]
    records = b""
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
    head = qid + struct.pack("!HHHHH", 0x8180, 1, 1 if records else 0, 0, 0)
    return ".".join(name), head + question + records


def doh(cert, key, host, port, ip):
    import h2.config
    import h2.connection
    import h2.events

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])
    srv = socket.create_server((host, int(port)))

    def serve(raw):
        try:
            sock = ctx.wrap_socket(raw, server_side=True)
        except OSError:
            return
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        bodies, paths = {}, {}
        while True:
            try:
                data = sock.recv(65535)
            except OSError:
                break
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    headers = dict(ev.headers)
                    paths[ev.stream_id] = (headers.get(b":method"), headers.get(b":path"))
                    bodies[ev.stream_id] = b""
                elif isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] += ev.data
                    conn.acknowledge_received_data(len(ev.data), ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    method, path = paths.pop(ev.stream_id)
                    name, body = answer(bodies.pop(ev.stream_id), ip)
                    print("doh", method.decode(), path.decode(), name, flush=True)
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/dns-message"),
                                                     ("content-length", str(len(body)))])
                    conn.send_data(ev.stream_id, body, end_stream=True)
            sock.sendall(conn.data_to_send())
        sock.close()

    print("ready", flush=True)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "launch":
        launch(args[0], args[1], args[3:] if args[2] == "--" else args[2:])
    else:
        {"holder": holder, "flows": flows, "hold": hold, "doh": doh}[what](*args)
