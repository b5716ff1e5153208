"""aiohttp's own static-file route serving one 20480-byte file: the ceiling for one event loop.

Usage: python _static_baseline.py <directory>   (prints "port N" once listening)
"""
import socket
import sys

from aiohttp import web


def main(directory):
    app = web.Application()
    app.router.add_static("/files/", directory)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    print("port %d" % sock.getsockname()[1], flush=True)
    web.run_app(app, sock=sock, print=None, access_log=None)


if __name__ == "__main__":
    main(sys.argv[1])
