"""aiohttp's own routes as ceilings for one event loop: its static-file route
serving one 20480-byte file, and a bare handler answering 20480 bytes from memory.

Usage: python _static_baseline.py <directory>   (prints "port N" once listening)
"""
import socket
import sys

from aiohttp import web


def main(directory):
    app = web.Application()
    app.router.add_static("/files/", directory)
    body = b"x" * 20479 + b"\n"

    async def memory(request):
        return web.Response(body=body, content_type="text/plain")

    app.router.add_get("/memory", memory)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    print("port %d" % sock.getsockname()[1], flush=True)
    web.run_app(app, sock=sock, print=None, access_log=None)


if __name__ == "__main__":
    main(sys.argv[1])
