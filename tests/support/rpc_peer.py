#!/usr/bin/python3
"""Local peer service for the RPC link's tests.

A queue manager of the standard library (`login` gives a queue per board MAC,
`get_send_queue` the one send queue) and an RPC endpoint on a ZeroMQ ROUTER
socket that speaks the zerorpc event format. Every call and every item taken
from the send queue is recorded; the answers to RPC calls follow a script the
test hands over. A third listener answers the key handshake in chosen wrong or
unusual ways.

Control: one JSON object per line on standard input, one JSON answer per line
on standard output.
  {"op": "script", "entries": [...]}   answers for the next RPC calls, in order:
      {"reply": "ok" | "err" | "silent", "hb": bool, "stale": bool, "garbage": bool,
       "deliver": [[hex, ...], ...], "delay": seconds}
      (no script: "ok" and an empty list at once)
  {"op": "events", "min": n, "timeout": s}   the record so far (waiting for n entries), then cleared
  {"op": "put", "mac": hex, "list": [hex, ...]}   a list on a board queue
  {"op": "qsize", "mac": hex}
  {"op": "fail_puts", "n": n}   the next n puts on the send queue raise
  {"op": "impostor", "mode": name}   how the handshake listener behaves
  {"op": "quit"}
Arguments: manager port, RPC port, handshake listener port, key.
"""
import collections
import hashlib
import hmac
import json
import os
import queue
import socket
import struct
import sys
import threading
import time
import uuid
from multiprocessing.managers import BaseManager

import msgpack
import zmq

MANAGER_PORT, RPC_PORT, IMPOSTOR_PORT = (int(a) for a in sys.argv[1:4])
KEY = sys.argv[4].encode()

lock = threading.Condition()
events = []
script = collections.deque()
board_queues = {}
send_queue = queue.Queue()
impostor_mode = ["none"]
failing_puts = [0]


class SendQueue:
    """The send queue as the manager shares it; a put can be told to fail."""

    def put(self, item):
        with lock:
            if failing_puts[0] > 0:
                failing_puts[0] -= 1
                raise OSError("send queue refused the item")
        send_queue.put(item)


def record(*entry):
    with lock:
        events.append(list(entry))
        lock.notify_all()


def board_queue(mac):
    with lock:
        return board_queues.setdefault(bytes(mac), queue.Queue())


def login(mac):
    record("login", bytes(mac).hex())
    return board_queue(mac)


shared_send_queue = SendQueue()


def get_send_queue():
    record("get_send_queue")
    return shared_send_queue


class QueueManager(BaseManager):
    pass


QueueManager.register("login", callable=login)
QueueManager.register("get_send_queue", callable=get_send_queue)


def consume_sends():
    while True:
        item = send_queue.get()
        record("put", [bytes(f).hex() for f in item])


def plain(v):
    if isinstance(v, bytes):
        return {"bin": v.hex()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def serve_rpc():
    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.bind("tcp://127.0.0.1:%d" % RPC_PORT)
    while True:
        parts = sock.recv_multipart()
        identity, data = parts[0], parts[-1]
        header, name, args = msgpack.unpackb(data, raw=False)
        record("rpc", name, plain(header), plain(args), len(parts))
        with lock:
            entry = script.popleft() if script else {"reply": "ok", "deliver": [[]]}

        def send(name_, args_, response_to=header["message_id"]):
            event = [{"message_id": uuid.uuid4().hex, "v": 3, "response_to": response_to}, name_, args_]
            sock.send_multipart([identity, b"", msgpack.packb(event, use_bin_type=True)])

        if entry.get("garbage"):
            sock.send_multipart([identity, b"", b"\xc1\xc1"])
            sock.send_multipart([identity, b"x", b"y", b"z"])
            sock.send_multipart([identity, b"", msgpack.packb([{"v": 3}, "OK", [None]])])
        if entry.get("stale"):
            send("OK", [None], response_to="not-yours")
        if entry.get("hb"):
            send("_zpc_hb", [None])
        reply = entry.get("reply", "ok")
        if reply == "ok":
            send("OK", [None])
        elif reply == "err":
            send("ERR", ["KeyError", "no capture for this board", "Traceback ..."])
        lists = [[bytes.fromhex(h) for h in l] for l in entry.get("deliver", [])]
        if lists and isinstance(args, list) and args and isinstance(args[0], bytes):
            q = board_queue(args[0])

            def deliver(q=q, lists=lists):
                for l in lists:
                    q.put(l)
                record("delivered", len(lists))

            threading.Timer(entry.get("delay", 0), deliver).start()


def frame(payload):
    return struct.pack("!i", len(payload)) + payload


def recv_frame(conn):
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            raise EOFError
        head += chunk
    n = struct.unpack("!i", head)[0]
    body = b""
    while len(body) < n:
        chunk = conn.recv(n - len(body))
        if not chunk:
            raise EOFError
        body += chunk
    return body


def answer_named(message):
    name = message[1:message.index(b"}")].decode()
    return b"{%s}%s" % (name.encode(), hmac.new(KEY, message, name).digest())


def impostor_connection(conn, mode):
    """One handshake, as the mode says; records how our client answered."""
    try:
        if mode == "silent":
            time.sleep(5)
            return
        if mode == "oversized":
            conn.sendall(struct.pack("!i", 1 << 30))
            time.sleep(1)
            return
        if mode == "huge-form":
            conn.sendall(struct.pack("!i", -1) + struct.pack("!Q", 1 << 40))
            time.sleep(1)
            return
        digest = {"sha256": "sha256", "sha384": "sha384", "sha3_256": "sha3_256",
                  "unknown-digest": "whirlpool"}.get(mode)
        if digest:
            message = b"{%s}" % digest.encode() + os.urandom(40)
        else:
            message = os.urandom(20)
        conn.sendall(frame(b"#CHALLENGE#" + message))
        answer = recv_frame(conn)
        if digest:
            expected = b"{%s}%s" % (digest.encode(), hmac.new(KEY, message, digest).digest()) \
                if digest in hashlib.algorithms_available else None
        else:
            expected = hmac.new(KEY, message, "md5").digest()
        record("impostor-answer", mode, answer == expected)
        # Lets every client in, right or wrong.
        conn.sendall(frame(b"#WELCOME#"))
        ours = recv_frame(conn)
        assert ours.startswith(b"#CHALLENGE#")
        ours = ours[len(b"#CHALLENGE#"):]
        if mode == "wrong-key":
            reply = hmac.new(b"not the key", ours, "md5").digest()
        elif mode == "garbage-answer":
            reply = b"{sha256}" + b"\0" * 7
        elif mode == "named-answer":
            reply = answer_named(ours)
        else:
            reply = hmac.new(KEY, ours, "md5").digest()
        conn.sendall(frame(reply))
        record("impostor-verdict", mode, recv_frame(conn).decode())
    except (EOFError, OSError, AssertionError) as e:
        record("impostor-error", mode, repr(e))
    finally:
        conn.close()


def serve_impostor():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", IMPOSTOR_PORT))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=impostor_connection, args=(conn, impostor_mode[0]), daemon=True).start()


def main():
    manager = QueueManager(address=("127.0.0.1", MANAGER_PORT), authkey=KEY)
    server = manager.get_server()
    for target in (server.serve_forever, consume_sends, serve_rpc, serve_impostor):
        threading.Thread(target=target, daemon=True).start()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        answer = {"ok": True}
        if op == "script":
            with lock:
                script.extend(cmd["entries"])
        elif op == "events":
            deadline = time.monotonic() + cmd.get("timeout", 0)
            with lock:
                while len(events) < cmd.get("min", 0) and time.monotonic() < deadline:
                    lock.wait(deadline - time.monotonic())
                answer = {"events": list(events)}
                events.clear()
        elif op == "put":
            board_queue(bytes.fromhex(cmd["mac"])).put([bytes.fromhex(h) for h in cmd["list"]])
        elif op == "qsize":
            answer = {"qsize": board_queue(bytes.fromhex(cmd["mac"])).qsize()}
        elif op == "fail_puts":
            with lock:
                failing_puts[0] = cmd["n"]
        elif op == "impostor":
            impostor_mode[0] = cmd["mode"]
        elif op == "quit":
            print(json.dumps(answer), flush=True)
            os._exit(0)
        print(json.dumps(answer), flush=True)


main()
