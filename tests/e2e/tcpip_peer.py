#!/usr/bin/env python3
"""Peers for the user-space TCP/IP engine's tests, each side checking bytes.

  tcpip_peer.py serve DIR HOST PORT      HTTP: GET serves files of DIR; PUT
                                         answers the SHA-256 of the body.
  tcpip_peer.py sink HOST PORT           TCP: reads to the end, then answers
                                         the SHA-256 of what came and closes
                                         (the client half-closed first).
  tcpip_peer.py send HOST PORT FILE      TCP client of `sink`: sends FILE,
                                         half-closes, prints the answer.
  tcpip_peer.py echo HOST PORT           UDP: sends every datagram back.
  tcpip_peer.py ping HOST PORT COUNT     UDP client of `echo`: prints how
                                         many datagrams came back intact.
"""
import hashlib
import http.server
import os
import socket
import socketserver
import sys

CHUNK = 1 << 20


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while left > 0:
            b = self.rfile.read(min(left, CHUNK))
            if not b:
                break
            h.update(b)
            left -= len(b)
        body = (h.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Threaded(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def serve(directory, host, port):
    os.chdir(directory)
    Threaded.address_family = family(host)
    Threaded((host, int(port)), Handler).serve_forever()


def sink(host, port):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(16)
    while True:
        c, _ = s.accept()
        h = hashlib.sha256()
        while True:
            b = c.recv(CHUNK)
            if not b:
                break
            h.update(b)
        c.sendall((h.hexdigest() + "\n").encode())
        c.close()


def send(host, port, path):
    s = socket.create_connection((host, int(port)), timeout=120)
    with open(path, "rb") as f:
        while True:
            b = f.read(CHUNK)
            if not b:
                break
            s.sendall(b)
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        b = s.recv(100)
        if not b:
            break
        answer += b
    print(answer.decode().strip())


def echo(host, port):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    while True:
        b, peer = s.recvfrom(65535)
        s.sendto(b, peer)


def ping(host, port, count):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.settimeout(2)
    s.connect((host, int(port)))
    good = 0
    for i in range(int(count)):
        msg = hashlib.sha256(str(i).encode()).digest() * (1 + i % 40)
        s.send(msg)
        try:
            if s.recv(65535) == msg:
                good += 1
        except socket.timeout:
            pass
    print(good)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"serve": serve, "sink": sink, "send": send, "echo": echo, "ping": ping}[cmd](*args)
