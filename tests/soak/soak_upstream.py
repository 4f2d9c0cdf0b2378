#!/usr/bin/env python3
"""The soak's scripted test server, behind nginx under /py/: an event stream, a raw echo
that grants any protocol switch, answers that end in a TCP reset, and an answer that comes
too late for its browser.

Usage: soak_upstream.py PORT
"""
import asyncio
import socket
import struct
import sys

EVENTS = 5
EVENT_GAP = 0.02


def reset(writer):
    """Ends the connection with RST instead of FIN."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


def chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            target = head.split(b" ", 2)[1]
            if target.startswith(b"/py/events"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                             b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
                for i in range(EVENTS):
                    writer.write(chunk(b"data: event %d\n\n" % i))
                    await writer.drain()
                    await asyncio.sleep(EVENT_GAP)
                writer.write(b"0\r\n\r\n")
            elif target.startswith(b"/py/ws"):
                writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                             b"Upgrade: echo\r\n\r\n")
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
                break
            elif target.startswith(b"/py/reset/body"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: 1000000\r\n\r\n" + b"r" * 100000)
                await writer.drain()
                await asyncio.sleep(0.05)
                reset(writer)
                return
            elif target.startswith(b"/py/reset/head"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Ty")
                await writer.drain()
                await asyncio.sleep(0.05)
                reset(writer)
                return
            elif target.startswith(b"/py/slow"):
                await asyncio.sleep(3)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate")
            else:
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, IndexError):
        pass
    finally:
        writer.close()


async def main(port):
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
