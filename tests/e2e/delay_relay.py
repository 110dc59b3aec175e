#!/usr/bin/env python3
"""A relay that holds everything the server sends for a fixed time before it
reaches the client: a slow exit for the end-to-end tests, where the kernel's
netem qdisc is not available.

    delay_relay.py LISTEN_IP PORT UPSTREAM_IP UPSTREAM_PORT DELAY_MS

TCP connections and UDP datagrams to LISTEN_IP:PORT go on at once to the
upstream; what comes back is delayed by DELAY_MS, in order. It prints
"ready" once both sockets listen.
"""
import asyncio
import socket
import sys


def main():
    listen_ip, port, up_ip, up_port, delay_ms = sys.argv[1:6]
    port, up_port, delay = int(port), int(up_port), int(delay_ms) / 1000.0
    loop = asyncio.new_event_loop()

    async def pipe(reader, writer, delayed):
        try:
            while data := await reader.read(65536):
                if delayed:
                    loop.call_later(delay, writer.write, data)
                else:
                    writer.write(data)
        except (ConnectionError, OSError):
            pass
        finally:
            def close():
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    writer.close()
            if delayed:
                loop.call_later(delay, close)
            else:
                close()

    async def serve_tcp(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(up_ip, up_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, up_writer, False), pipe(up_reader, client_writer, True))
        loop.call_later(delay + 0.1, client_writer.close)
        up_writer.close()

    class Upstream(asyncio.DatagramProtocol):
        def __init__(self, front, client):
            self.front, self.client = front, client

        def datagram_received(self, data, addr):
            loop.call_later(delay, self.front.sendto, data, self.client)

    class Front(asyncio.DatagramProtocol):
        def __init__(self):
            self.flows = {}

        def connection_made(self, transport):
            self.transport = transport

        def datagram_received(self, data, addr):
            flow = self.flows.get(addr)
            if flow is None:
                flow = self.flows[addr] = asyncio.Queue()
                loop.create_task(self.open(addr, flow))
            flow.put_nowait(data)

        async def open(self, addr, flow):
            up, _ = await loop.create_datagram_endpoint(lambda: Upstream(self.transport, addr),
                                                        remote_addr=(up_ip, up_port))
            while True:
                up.sendto(await flow.get())

    async def start():
        await asyncio.start_server(serve_tcp, listen_ip, port, reuse_address=True)
        await loop.create_datagram_endpoint(Front, local_addr=(listen_ip, port), family=socket.AF_INET)
        print("ready", flush=True)

    loop.run_until_complete(start())
    loop.run_forever()


if __name__ == "__main__":
    main()
