"""The remote board service as a test peer: an RPyC ThreadedServer on
127.0.0.1, port 0 (the port is printed on the first line of output).

The installed RPyC keeps the message type inside the brine tuple; the
client speaks the layout in which the type byte comes first and brine holds
(seq, payload). Only that layout is switched here; the channel frames are
the same.

The service exposes the sixteen operations and attributes of the board
service, records what arrives (types, values copied by pickle, keys in
iteration order, JSON and pickled payloads decoded) and answers as the test
sets: an expression per operation, evaluated with `args` and `kwargs`.
"""
import json
import pickle
import sys
import threading
import time

import numpy as np
import rpyc
from rpyc.core import brine, consts, netref, protocol
from rpyc.utils.server import ThreadedServer


def _send(self, msg, seq, args):
    data = bytes([msg]) + brine.dump((seq, args))
    self._send_queue.append(data)
    while self._send_queue:
        if not self._sendlock.acquire(False):
            return
        try:
            if not self._send_queue:
                continue
            self._channel.send(self._send_queue.pop(0))
        finally:
            self._sendlock.release()


def _dispatch(self, data):
    msg = data[0]
    seq, args = brine.load(data[1:])
    if msg == consts.MSG_REQUEST:
        self._dispatch_request(seq, args)
    elif msg == consts.MSG_REPLY:
        self._seq_request_callback(msg, seq, False, self._unbox(args))
    elif msg == consts.MSG_EXCEPTION:
        self._seq_request_callback(msg, seq, True, self._unbox_exc(args))
    else:
        raise ValueError("invalid message type: %r" % (msg,))


protocol.Connection._send = _send
protocol.Connection._dispatch = _dispatch


class CustomError(Exception):
    pass


def attempt(fn):
    try:
        return "ok: %r" % (fn(),)
    except Exception as e:  # the refusal the client sent back
        return "%s: %s" % (type(e).__name__, str(e).split("\n\n========= Remote Traceback")[0])


def sleep_then(seconds, value):
    time.sleep(seconds)
    return value


def raise_(e):
    raise e


def describe(x):
    d = {"type": x.__class__.__name__}
    if isinstance(x, netref.BaseNetref):
        d["ref"] = True
        d["value"] = repr(rpyc.classic.obtain(x))
        if d["type"] in ("dict", "OrderedDict"):
            d["keys"] = [k for k in x]
            d["items"] = repr([(k, rpyc.classic.obtain(x[k]) if isinstance(x[k], netref.BaseNetref) else x[k])
                               for k in x])
        if d["type"] == "list":
            d["len"] = len(x)
            d["iter"] = repr([rpyc.classic.obtain(i) if isinstance(i, netref.BaseNetref) else i for i in x])
    else:
        d["value"] = repr(x)
        if isinstance(x, bytes):
            try:
                d["pickle"] = repr(pickle.loads(x))
            except Exception as e:
                d["pickle_error"] = repr(e)
        if isinstance(x, str):
            try:
                d["json"] = json.loads(x)
            except Exception:
                pass
    return d


LOG = []
ANSWERS = {}
LOCK = threading.Lock()


def operation(name):
    def op(self, *args, **kwargs):
        entry = {"op": name, "thread": threading.current_thread().name,
                 "args": [describe(a) for a in args],
                 "kwargs": [[k, describe(v)] for k, v in kwargs.items()]}
        with LOCK:
            LOG.append(entry)
        code = ANSWERS.get(name)
        if code is None:
            return None
        env = dict(args=args, kwargs=kwargs, np=np, pickle=pickle, attempt=attempt, sleep_then=sleep_then,
                   raise_=raise_, CustomError=CustomError, rpyc=rpyc)
        return eval(code, env)
    op.__name__ = "exposed_" + name
    return op


class BoardService(rpyc.Service):
    exposed_numpy = property(lambda self: eval(ANSWERS.get("numpy", "'numpy-attr'")))
    exposed_waveforms = property(lambda self: eval(ANSWERS.get("waveforms", "['w0', 'w1']")))

    def exposed_test_set(self, name, code):
        ANSWERS[name] = code

    def exposed_test_log(self):
        with LOCK:
            text = json.dumps(LOG)
            LOG.clear()
        return text


for _name in ("readback", "idelay", "write", "read", "run", "waveform", "adcread", "adcwrite", "adcrun",
              "dcread", "dcwrite", "restart_service", "poweroff", "reboot"):
    setattr(BoardService, "exposed_" + _name, operation(_name))


def main():
    server = ThreadedServer(BoardService, hostname="127.0.0.1", port=0,
                            protocol_config={"allow_public_attrs": True, "allow_pickle": True,
                                             "sync_request_timeout": 30})
    server._listen()  # listening before the port is announced
    print(server.port, flush=True)
    threading.Thread(target=server.start, daemon=True).start()
    sys.stdin.read()  # runs until the test closes its input
    server.close()


if __name__ == "__main__":
    main()
