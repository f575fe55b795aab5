"""Idle connections, both ends of them.

  idle.py serve PORT   accepts on 127.0.0.1:PORT, echoes what arrives and
                       keeps every connection open until its peer closes.
  idle.py hold PORT    opens connections to 127.0.0.1:PORT on command from
                       standard input and keeps them open:
                         open N   tops the count up to N; each new connection
                                  sends a token and waits for its echo, so it
                                  is known to reach the target; answers
                                  "ok N" or "error TEXT"
                         check    answers "ok K", K = connections that the
                                  other end has closed or broken meanwhile
                         close    closes them all and ends
The two ends run in separate processes: 8 000 connections on each side fit
under the per-process descriptor limit only apart."""

import errno
import os
import resource
import selectors
import socket
import sys
import time

TOKEN = b"idle-connection\n"
IN_FLIGHT = 256  # connects under way at once, well within any backlog
OPEN_TIMEOUT = 60.0


def _raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serve(port):
    _raise_limit()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4096)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            sock = key.fileobj
            if sock is listener:
                for _ in range(256):
                    try:
                        conn, _ = listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError as e:
                        if e.errno in (errno.EMFILE, errno.ENFILE):
                            time.sleep(0.01)
                            break
                        continue
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                try:
                    sock.send(data)  # a token: the kernel always takes it
                except OSError:
                    pass
            else:
                sel.unregister(sock)
                sock.close()


class Holder:
    def __init__(self, port):
        self.port = port
        self.open = []

    def top_up(self, wanted):
        sel = selectors.DefaultSelector()
        pending = {}  # socket -> bytes of the echo received so far
        deadline = time.monotonic() + OPEN_TIMEOUT
        started = len(self.open)
        while len(self.open) < wanted or pending:
            while len(pending) < IN_FLIGHT and started < wanted:
                sock = socket.socket()
                sock.setblocking(False)
                err = sock.connect_ex(("127.0.0.1", self.port))
                if err not in (0, errno.EINPROGRESS):
                    sock.close()
                    return f"error connect: {os.strerror(err)} after {len(self.open)}"
                pending[sock] = None
                sel.register(sock, selectors.EVENT_WRITE)
                started += 1
            if time.monotonic() > deadline:
                return f"error timed out with {len(self.open)} open, {len(pending)} under way"
            for key, events in sel.select(timeout=1.0):
                sock = key.fileobj
                if events & selectors.EVENT_WRITE:
                    err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        return f"error connect: {os.strerror(err)} after {len(self.open)}"
                    sock.send(TOKEN)
                    pending[sock] = b""
                    sel.modify(sock, selectors.EVENT_READ)
                    continue
                try:
                    data = sock.recv(len(TOKEN))
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError as e:
                    return f"error {e} after {len(self.open)}"
                if not data:
                    return f"error closed by the relay after {len(self.open)} open"
                pending[sock] += data
                if pending[sock] == TOKEN:
                    del pending[sock]
                    sel.unregister(sock)
                    self.open.append(sock)
                elif not TOKEN.startswith(pending[sock]):
                    return "error the echo differs from what was sent"
        sel.close()
        return f"ok {len(self.open)}"

    def check(self):
        broken = 0
        sel = selectors.DefaultSelector()
        for sock in self.open:
            sel.register(sock, selectors.EVENT_READ)
        broken = len(sel.select(timeout=0))
        sel.close()
        return f"ok {broken}"

    def close(self):
        for sock in self.open:
            sock.close()
        self.open = []


def hold(port):
    _raise_limit()
    holder = Holder(port)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "open":
            answer = holder.top_up(int(words[1]))
        elif words[0] == "check":
            answer = holder.check()
        elif words[0] == "close":
            holder.close()
            print("ok", flush=True)
            return
        else:
            answer = "error unknown command"
        print(answer, flush=True)


if __name__ == "__main__":
    {"serve": serve, "hold": hold}[sys.argv[1]](int(sys.argv[2]))
