#!/usr/bin/env python3
"""A real WebSocket server and client (python3-websockets) for the tests that
run WebSocket traffic through junction.

  websocket_peer.py serve [--tls CERT KEY]
      Serves on 127.0.0.1 (port chosen by the system) and prints "port N".
      /echo...    echoes every message; its end is printed as
                  "closed <path> code=<close code>" (1006: no close frame came)
      /goodbye    closes with 1000 "server done" after the first message
      /hangup     drops the TCP connection after the first message
  websocket_peer.py check BASE_URL CHECK...
      Runs the checks against BASE_URL (ws:// through junction) and prints one
      "ok <check>" or "FAILED <check>: <why>" line each; exits 1 on a failure.

Every wait is bounded.
"""
import argparse
import asyncio
import hashlib
import os
import resource
import ssl
import sys

import websockets

WAIT = 20  # seconds for any single step
LARGE = 64 * 1024 * 1024


async def serve(tls):
    async def handler(ws, path):
        if path == "/goodbye":
            await ws.recv()
            await ws.close(1000, "server done")
            return
        if path == "/hangup":
            await ws.recv()
            ws.transport.abort()
            return
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        print(f"closed {path} code={ws.close_code}", flush=True)

    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None, backlog=2048) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


def connect(base, path):
    # Without compression the bytes carried are the messages' own.
    return websockets.connect(base + path, max_size=None, ping_interval=None, open_timeout=WAIT,
                              close_timeout=WAIT, compression=None)


async def check_text_and_binary(base):
    async with connect(base, "/echo/messages") as ws:
        await ws.send("hello, tunnel")
        assert await asyncio.wait_for(ws.recv(), WAIT) == "hello, tunnel"
        payload = bytes(range(256)) * 4
        await ws.send(payload)
        echoed = await asyncio.wait_for(ws.recv(), WAIT)
        assert isinstance(echoed, bytes) and echoed == payload, "binary echo differs"


async def check_ping(base):
    async with connect(base, "/echo/ping") as ws:
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, WAIT)


async def check_client_close(base):
    ws = await connect(base, "/echo/client-close")
    await ws.send("bye")
    await asyncio.wait_for(ws.recv(), WAIT)
    await asyncio.wait_for(ws.close(1000, "client done"), WAIT)
    assert ws.close_code == 1000, f"close code {ws.close_code}"
    assert ws.close_reason == "client done", f"close reason {ws.close_reason!r}"


async def expect_closed_by_server(base, path, closed_as):
    """Sends one message to path and expects the connection to end as closed_as."""
    ws = await connect(base, path)
    await ws.send("anything")
    try:
        await asyncio.wait_for(ws.recv(), WAIT)
        raise AssertionError("a message came instead of the close")
    except closed_as:
        return ws


async def check_server_close(base):
    ws = await expect_closed_by_server(base, "/goodbye", websockets.ConnectionClosedOK)
    assert (ws.close_code, ws.close_reason) == (1000, "server done"), f"closed {ws.close_code} {ws.close_reason!r}"


async def check_large(base):
    payload = os.urandom(LARGE)
    async with connect(base, "/echo/large") as ws:
        await ws.send(payload)
        echoed = await asyncio.wait_for(ws.recv(), 4 * WAIT)
        assert len(echoed) == LARGE, f"{len(echoed)} bytes came back"
        assert hashlib.sha256(echoed).digest() == hashlib.sha256(payload).digest(), "bytes differ"


async def check_many(base, count=1000):
    """count tunnels open at once: each echoes one message after all are open."""
    async def open_one(i):
        return await connect(base, f"/echo/many-{i}")
    opened = await asyncio.wait_for(asyncio.gather(*(open_one(i) for i in range(count))), 4 * WAIT)
    try:
        async def talk(i, ws):
            await ws.send(f"tunnel {i}")
            assert await asyncio.wait_for(ws.recv(), WAIT) == f"tunnel {i}"
        await asyncio.wait_for(asyncio.gather(*(talk(i, ws) for i, ws in enumerate(opened))), 4 * WAIT)
    finally:
        await asyncio.wait_for(asyncio.gather(*(ws.close() for ws in opened)), 4 * WAIT)


async def check_client_abort(base):
    ws = await connect(base, "/echo/client-abort")
    await ws.send("then gone")
    await asyncio.wait_for(ws.recv(), WAIT)
    ws.transport.abort()


async def check_backend_abort(base):
    ws = await expect_closed_by_server(base, "/hangup", websockets.ConnectionClosedError)
    assert ws.close_code == 1006, f"close code {ws.close_code}"


CHECKS = {
    "text-and-binary": check_text_and_binary,
    "ping": check_ping,
    "client-close": check_client_close,
    "server-close": check_server_close,
    "large": check_large,
    "many": check_many,
    "client-abort": check_client_abort,
    "backend-abort": check_backend_abort,
}


async def run_checks(base, names):
    failed = False
    for name in names:
        try:
            await CHECKS[name](base)
            print(f"ok {name}", flush=True)
        except Exception as e:  # every failure is reported, then the next check runs
            failed = True
            print(f"FAILED {name}: {type(e).__name__}: {e}", flush=True)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    serve_command = commands.add_parser("serve")
    serve_command.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    check_command = commands.add_parser("check")
    check_command.add_argument("base")
    check_command.add_argument("checks", nargs="+", choices=sorted(CHECKS))
    args = parser.parse_args()
    # A thousand tunnels need a descriptor each, on either side.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.command == "serve":
        asyncio.run(serve(args.tls))
    else:
        sys.exit(asyncio.run(run_checks(args.base, args.checks)))


if __name__ == "__main__":
    main()
