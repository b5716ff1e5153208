"""The reference of the server benchmark: bare aiohttp handlers on one event
loop answering a 20 KB JSON body shaped as a section log page, from memory.

    /page    the body encoded once, answered as it stands (the loop's bound)
    /dumps   the same object passed to web.json_response on every request

Usage: python _bare_baseline.py   (prints "port N" once listening)
"""
import socket

from aiohttp import web

LINE = "1: lab-exec-07: 2026-03-09T07:30:02: %VETRIX-6-INFO: %[pid=28374][pname=MainProcess]: benchmark line\n"
PAGE = {"previous": "/private/v1/standalone/sections/x/log?offset=0&limit=20480",
        "next": "/private/v1/standalone/sections/x/log?offset=40960&limit=20480",
        "file_content": (LINE * (20480 // len(LINE) + 1))[:20480]}


def main():
    import json

    app = web.Application()
    body = json.dumps(PAGE).encode()

    async def page(request):
        return web.Response(body=body, content_type="application/json", charset="utf-8")

    async def dumps(request):
        return web.json_response(PAGE)

    app.router.add_get("/page", page)
    app.router.add_get("/dumps", dumps)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    print("port %d" % sock.getsockname()[1], flush=True)
    web.run_app(app, sock=sock, print=None, access_log=None)


if __name__ == "__main__":
    main()
