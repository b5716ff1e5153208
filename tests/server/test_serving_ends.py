"""Serving ends with no connection left open, and answering pays nothing
for it: the application finds the connections when serving ends, through
whatever runner serves it, instead of noting each answer's."""
import asyncio
import os
import socket
import sys

import aiosignal
from aiohttp import web

P = "/private/v1/standalone"
SIGNALS = os.path.dirname(os.path.abspath(aiosignal.__file__))


def test_answers_send_no_signal_of_the_application(run_viewer, run, browse):
    # A receiver of the application's on_response_prepare would be awaited
    # for every answer, through the signal's own send coroutine: what the
    # small routes answer in their whole time.  No answer, of any kind,
    # goes through one.
    section = "%s/sections/%s/log?offset=0&limit=2048" % (P, run.plain)
    routes = [(P + "/tasks", 200), (P + "/summary", 200), (P + "/results", 200), (section, 200),
              (P + "/archive_name", 200), (P + "/download/crlf.txt", 200), ("/result/archive/report.html", 200),
              (P + "/download/no-such-file.txt", 500), ("/no/such/route", 404), ("/", 302)]

    async def body(get):
        for path, _ in routes:  # first answers: what is made once is made
            await get(path)
        sent = {}
        for path, status in routes:
            calls = []

            def profile(frame, event, arg):
                if event == "call" and frame.f_code.co_filename.startswith(SIGNALS):
                    calls.append(frame.f_code.co_name)

            sys.setprofile(profile)
            try:
                answer = await get(path)
            finally:
                sys.setprofile(None)
            assert answer.status == status, (path, answer.status)
            sent[path] = calls
        return sent

    assert browse(run_viewer, body) == {path: [] for path, _ in routes}


def open_sockets():
    """The inodes of the sockets this process has open."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(int(target[8:-1]))
    return found


def test_a_download_its_client_stopped_reading_is_cut_when_serving_ends(run_viewer, run):
    # The application served by a runner of the caller's: the answer the
    # client stopped reading is given the runner's grace, then its
    # connection is cut as serving ends, while the loop runs, rather than
    # left open with the rest of the answer in it (to be closed, if at all,
    # when its transport is collected).
    big = run.dir / "big.bin"
    with open(big, "wb") as stream:
        stream.truncate(64 << 20)

    async def serve_and_end():
        runner = web.AppRunner(run_viewer, shutdown_timeout=0.2)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the window stays small
            client.setblocking(False)
            loop = asyncio.get_running_loop()
            await loop.sock_connect(client, ("127.0.0.1", runner.addresses[0][1]))
            await loop.sock_sendall(client, ("GET %s/download/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                             % P).encode())
            head = await loop.sock_recv(client, 1024)
            assert head.startswith(b"HTTP/1.1 200 "), head
            # The viewer is left writing: bytes of the answer wait to be sent.
            (connection,) = runner.server.connections
            transport = connection.transport
            for _ in range(6000):
                if transport.get_write_buffer_size():
                    break
                await asyncio.sleep(0.01)
            assert transport.get_write_buffer_size()
            serving = os.fstat(transport.get_extra_info("socket").fileno()).st_ino
            await runner.cleanup()
            for _ in range(10):  # a cut connection is closed at the loop's next step
                if serving not in open_sockets():
                    break
                await asyncio.sleep(0)
            return serving in open_sockets()
        finally:
            client.close()
            if runner.server is not None:  # failed before serving ended
                await runner.cleanup()

    left_open = asyncio.run(serve_and_end())
    assert not left_open, "the stalled download's connection is still open once serving ended"
