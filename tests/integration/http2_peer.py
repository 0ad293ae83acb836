#!/usr/bin/env python3
"""An HTTP/2 client that misbehaves on purpose, for the HTTP/2 tests. It
writes its frames itself (hyperframe, hpack from python3-h2's
dependencies), so that it can send what a well-behaved client library
refuses to.

  http2_peer.py [--tls CAFILE] PORT MODE [ARG...]

Every mode talks to 127.0.0.1:PORT, with prior knowledge or, with --tls,
over TLS with h2 agreed by ALPN (trusting the authority in CAFILE alone),
and prints one JSON object on its last
line: the statuses it got by stream, the streams reset by the server with
their error codes, the GOAWAY error code (if any) and whether the server
closed the connection. Every wait is bounded.

  split-preface PATH          the preface in two writes, then GET PATH
  upgrade PATH                a GET asking for a WebSocket upgrade, then a plain GET
  large-headers BYTES PATH    a GET whose header list holds BYTES, then a plain GET
  hpack-bomb PATH             a small header block that decodes to hundreds of MiB
  continuation-flood FRAMES   HEADERS and FRAMES CONTINUATION frames, never ending the block
  rapid-reset STREAMS PATH    opens STREAMS streams, resetting each at once
  many-streams STREAMS PATH SECONDS
                              opens STREAMS streams and waits up to SECONDS for their answers
  shut-window STREAMS PATH SECONDS
                              opens STREAMS streams with a window of 0, prints
                              "holding" once their heads arrived, holds them
                              SECONDS, then prints its result
"""
import json
import select
import socket
import ssl
import sys
import time

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
WAIT_SECONDS = 10


class Peer:
    def __init__(self, port, settings=None, ca_file=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        if ca_file:
            context = ssl.create_default_context(cafile=ca_file)
            context.set_alpn_protocols(["h2"])
            self.sock = context.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.encoder = Encoder()
        self.decoder = Decoder()
        self.decoder.max_allowed_table_size = 1 << 16
        self.next_stream = 1
        self.pending = b""
        self.statuses = {}
        self.resets = {}
        self.data = {}
        self.ended = set()
        self.goaway = None
        self.closed = False
        self.preface = PREFACE + SettingsFrame(0, settings or {}).serialize()

    def start(self):
        self.sock.sendall(self.preface)

    def request_block(self, path, extra=()):
        fields = [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]
        return self.encoder.encode(fields + list(extra))

    def open_stream(self, block, end_headers=True):
        stream = self.next_stream
        self.next_stream += 2
        frame = HeadersFrame(stream, block)
        frame.flags.add("END_STREAM")
        if end_headers:
            frame.flags.add("END_HEADERS")
        self.sock.sendall(frame.serialize())
        return stream

    def get(self, path, extra=()):
        return self.open_stream(self.request_block(path, extra))

    def send(self, frame):
        self.sock.sendall(frame.serialize())

    def read_frame(self, deadline):
        while True:
            if len(self.pending) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.pending[:9]))
                if len(self.pending) >= 9 + length:
                    frame.parse_body(memoryview(self.pending[9:9 + length]))
                    self.pending = self.pending[9 + length:]
                    return frame
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return None
            # Decrypted input a TLS socket holds already is not seen by select.
            buffered = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0
            if not buffered and not select.select([self.sock], [], [], left)[0]:
                return None
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                continue
            self.pending += chunk

    def handle(self, frame):
        if isinstance(frame, (HeadersFrame, DataFrame)) and "END_STREAM" in frame.flags:
            self.ended.add(frame.stream_id)
        if isinstance(frame, HeadersFrame):
            for name, value in self.decoder.decode(frame.data):
                if name == ":status":
                    self.statuses.setdefault(frame.stream_id, []).append(int(value))
        elif isinstance(frame, ContinuationFrame):
            self.decoder.decode(frame.data)
        elif isinstance(frame, DataFrame):
            self.data[frame.stream_id] = self.data.get(frame.stream_id, b"") + frame.data
        elif isinstance(frame, RstStreamFrame):
            self.resets[frame.stream_id] = frame.error_code
        elif isinstance(frame, GoAwayFrame):
            self.goaway = frame.error_code
        elif isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            ack = SettingsFrame(0)
            ack.flags.add("ACK")
            try:
                self.send(ack)
            except OSError:
                pass

    def run_until(self, done, seconds=WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        while not done():
            frame = self.read_frame(deadline)
            if frame is None:
                return done()
            self.handle(frame)
        return True

    def answered(self, stream):
        return lambda: stream in self.resets or stream in self.ended

    def result(self, **more):
        out = {"statuses": {str(k): v[-1] for k, v in self.statuses.items()},
               "resets": {str(k): v for k, v in self.resets.items()},
               "goaway": self.goaway, "closed": self.closed}
        out.update(more)
        return out


def split_preface(peer, path):
    peer.sock.sendall(peer.preface[:10])
    time.sleep(0.3)
    peer.sock.sendall(peer.preface[10:])
    stream = peer.get(path)
    peer.run_until(peer.answered(stream))
    return peer.result(body=peer.data.get(stream, b"").decode(errors="replace"))


def then_plain_get(peer, first, path):
    peer.run_until(peer.answered(first))
    second = peer.get(path)
    peer.run_until(peer.answered(second))
    return peer.result()


def upgrade(peer, path):
    peer.start()
    first = peer.get(path, [("connection", "upgrade"), ("upgrade", "websocket")])
    return then_plain_get(peer, first, path)


def large_headers(peer, size, path):
    peer.start()
    value = "v" * 1000
    fields = [("x-filler-%d" % i, value) for i in range(size // 1000 + 1)]
    block = peer.request_block(path, fields)
    first = peer.next_stream
    peer.next_stream += 2
    # Split over CONTINUATION frames of the largest default frame size.
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    frame = HeadersFrame(first, pieces[0])
    frame.flags.add("END_STREAM")
    if len(pieces) == 1:
        frame.flags.add("END_HEADERS")
    peer.send(frame)
    for i, piece in enumerate(pieces[1:], 1):
        continuation = ContinuationFrame(first, piece)
        if i == len(pieces) - 1:
            continuation.flags.add("END_HEADERS")
        peer.send(continuation)
    return then_plain_get(peer, first, path)


def hpack_bomb(peer, path):
    peer.start()
    # One 4000-byte field enters the decoder's table; every later byte 0xbe
    # (indexed field 62, the newest entry) stands for all of it again.
    continuations, refs = 7, b"\xbe" * 16000
    stream = peer.next_stream
    peer.next_stream += 2
    frame = HeadersFrame(stream, peer.request_block(path) + peer.encoder.encode([("x-bomb", "b" * 4000)]))
    frame.flags.add("END_STREAM")
    peer.send(frame)
    for i in range(continuations):
        continuation = ContinuationFrame(stream, refs)
        if i == continuations - 1:
            continuation.flags.add("END_HEADERS")
        peer.send(continuation)
    peer.run_until(peer.answered(stream))
    return peer.result(decoded_mib=(continuations * len(refs) * 4000) >> 20)


def continuation_flood(peer, frames):
    peer.start()
    stream = peer.next_stream
    frame = HeadersFrame(stream, peer.request_block("/"))
    frame.flags.add("END_STREAM")
    peer.send(frame)
    sent = 0
    try:
        for i in range(frames):
            peer.send(ContinuationFrame(stream, peer.encoder.encode([("x-flood-%d" % i, "f" * 100)])))
            sent += 1
    except OSError:
        pass
    peer.run_until(lambda: peer.closed)
    return peer.result(sent=sent)


def rapid_reset(peer, streams, path):
    peer.start()
    sent = 0
    try:
        for _ in range(streams):
            stream = peer.get(path)
            peer.send(RstStreamFrame(stream, 8))  # CANCEL
            sent += 1
    except OSError:
        pass
    peer.run_until(lambda: peer.closed)
    return peer.result(sent=sent)


def many_streams(peer, streams, path, seconds):
    peer.start()
    opened = [peer.get(path) for _ in range(streams)]
    peer.run_until(lambda: all(peer.answered(s)() for s in opened), seconds)
    return peer.result()


def shut_window(peer, streams, path, seconds):
    peer.start()
    opened = [peer.get(path) for _ in range(streams)]
    heads = peer.run_until(lambda: all(s in peer.statuses for s in opened))
    print("holding" if heads else "no heads", flush=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        frame = peer.read_frame(deadline)
        if frame is not None:
            peer.handle(frame)
    received = sum(len(d) for d in peer.data.values())
    return peer.result(received=received)


MODES = {
    "split-preface": (split_preface, [str]),
    "upgrade": (upgrade, [str]),
    "large-headers": (large_headers, [int, str]),
    "hpack-bomb": (hpack_bomb, [str]),
    "continuation-flood": (continuation_flood, [int]),
    "rapid-reset": (rapid_reset, [int, str]),
    "many-streams": (many_streams, [int, str, float]),
    "shut-window": (shut_window, [int, str, float]),
}


def main():
    argv, ca_file = sys.argv[1:], None
    if argv[0] == "--tls":
        ca_file, argv = argv[1], argv[2:]
    port, mode, args = int(argv[0]), argv[1], argv[2:]
    run, types = MODES[mode]
    settings = {SettingsFrame.INITIAL_WINDOW_SIZE: 0} if mode == "shut-window" else None
    peer = Peer(port, settings, ca_file)
    print(json.dumps(run(peer, *[kind(arg) for kind, arg in zip(types, args)])), flush=True)


if __name__ == "__main__":
    main()
