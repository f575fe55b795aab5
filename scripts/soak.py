#!/usr/bin/env python3
"""The relay soak: the real program under a long mixed load, every counter
of its window checked against what the clients and targets tallied.

Usage: soak.py PROGRAM MINUTES LOOPS   (LOOPS 0: the program's default)

Starts a copy of PROGRAM in a folder of its own on Qt's offscreen platform,
with a PortMap.ini of seven mappings on 127.0.0.1 and the targets served
here, and drives for MINUTES:

  bulk     echo target; 4 KiB - 4 MiB each way; some clients half-close after
           sending, some reset once their echo is back
  short    39-byte exchanges from 127.0.0.1 and 127.0.0.2 with a target that
           answers and ends; half the clients keep one port each and reset,
           so that it comes back at once
  limited  the same with 4 bytes, same-IP limit 2; four clients of 127.0.0.3
           at once
  down     nothing listens: every connect fails
  mute     a target that greets after a second and never reads; clients send
           a little after the greeting and end, or reset before it
  greeter  a target that greets, reads the client's answer and resets
  idle     a target that greets and holds; every 30 s a burst of 400 idle
           clients here takes the program past its open-files limit (set to
           what it holds after warming up plus 300: room for the rest of
           the mix however slowly the machine lets it run, none for the burst)

Each client starts a round 50 ms after its last one (the soak is about time
and the mix, not the rate: every connection a relay ends first leaves one of
the machine's ephemeral ports waiting for a minute). During a burst the
mappings whose outcome a failed connect would blur
(limited, and the resetting clients of mute) pause. Afterwards it waits
until no connection is current and the table is still, then prints one
line per mapping (the window's counters against the tallies), the
program's sockets and memory against the baseline taken after warming up
(for a sanitized program, whose allocator keeps what it once held, the leak
check at its exit stands for the memory), and a verdict; the exit code is 0
only when all of it is exact.
"""
import os
import random
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
threading.stack_size(256 * 1024)


def free_port():
    # Below the ephemeral range, where no outgoing connection can hold it.
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for port in range(20000 + os.getpid() % 5000, low):
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((HOST, port))
            except OSError:
                continue
        if port not in taken:
            taken.add(port)
            return port
    raise RuntimeError("no free port")


taken = set()


class Tally:
    """What one mapping's clients and target saw, under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.relayed = 0  # connections the relay carried to the target
        self.refused = 0  # closed by the same-IP limit
        self.failed = 0  # closed because the connect to the target failed
        self.from_clients = 0
        self.from_target = 0
        self.unclear = 0  # outcomes no client could tell: spoil the verdict

    def add(self, **counts):
        with self.lock:
            for name, value in counts.items():
                setattr(self, name, getattr(self, name) + value)


def reset_close(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def recv_exactly(conn, count):
    got = 0
    while got < count:
        data = conn.recv(min(65536, count - got))
        if not data:
            break
        got += len(data)
    return got


def until_end(conn):
    """Bytes until the end of stream or a reset."""
    got = 0
    try:
        while data := conn.recv(65536):
            got += len(data)
    except OSError:
        pass
    return got


# ---------------------------------------------------------------- targets


class Target:
    def __init__(self, serve):
        self.port = free_port()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((HOST, self.port))
        self.server.listen(4096)
        self.serve = serve
        self.accepted = 0  # connections the relay made: connects that did not fail
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                time.sleep(0.01)
                continue
            self.accepted += 1  # this thread's alone
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


def echo(conn):
    while data := conn.recv(65536):
        conn.sendall(data)


def answer(size):
    """A target that echoes one request of `size` bytes and ends."""

    def serve(conn):
        got = b""
        while len(got) < size and (data := conn.recv(size - len(got))):
            got += data
        conn.sendall(got)

    return serve


GREETING = b"220 ready\r\n"
MUTE_DELAY = 1.0


def mute(conn):
    # Greets late and never reads; once the relay has passed on the client's
    # end (which comes after everything it sent) it closes with input unread.
    time.sleep(MUTE_DELAY)
    conn.sendall(GREETING)
    poller = select.poll()
    poller.register(conn, select.POLLRDHUP)
    while not poller.poll(1000):
        pass


def greet_then_reset(conn):
    conn.sendall(GREETING)
    if recv_exactly(conn, 2) == 2:
        reset_close(conn)


def hold(conn):
    conn.sendall(GREETING)
    until_end(conn)


# ---------------------------------------------------------------- clients


class Soak:
    def __init__(self, program, minutes, loops):
        self.program = program
        self.duration = minutes * 60
        self.loops = loops
        self.stop = threading.Event()
        self.open = threading.Event()  # set while the clients may start a round
        self.calm = threading.Event()  # set while no burst runs
        self.calm.set()
        self.active = 0  # rounds under way
        self.calm_rounds = 0  # of them, those that pause for a burst
        self.active_lock = threading.Lock()
        self.tallies = {}
        self.ports = {}
        self.errors = []

    def rounds(self, calm_only=False, pace=0.05):
        """Yields once per round a client may start, counting the rounds
        under way, until the soak stops. A round starts `pace` seconds after
        the last one ended: the soak is about time and the mix, not the
        rate, and the machine's ports are shared."""
        first = True
        while not self.stop.is_set():
            if not first:
                time.sleep(pace)
            first = False
            self.open.wait(1)
            if calm_only:
                self.calm.wait(1)
            if not self.open.is_set() or (calm_only and not self.calm.is_set()) or self.stop.is_set():
                continue
            with self.active_lock:
                self.active += 1
                self.calm_rounds += calm_only
            try:
                yield
            finally:
                with self.active_lock:
                    self.active -= 1
                    self.calm_rounds -= calm_only

    def connect(self, name, source=HOST, port=0, reuse=False):
        conn = socket.socket()
        if reuse:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        conn.bind((source, port))
        conn.settimeout(60)
        conn.connect((HOST, self.ports[name]))
        return conn

    def echo_exchange(self, name, conn, size, ending):
        """Sends `size` bytes and reads their echo; answers whether the
        relay carried it (all of it back) or failed the connect (nothing,
        then the end). `ending`: "half" ends the sending side after the
        bytes, "answered" waits for the target's end after the echo."""
        tally = self.tallies[name]
        blob = os.urandom(min(size, 65536))
        sender_done = []

        def send():
            left = size
            try:
                while left > 0:
                    part = blob[: min(left, len(blob))]
                    conn.sendall(part)
                    left -= len(part)
                if ending == "half":
                    conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            sender_done.append(size - left)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            got = recv_exactly(conn, size)
        except OSError:
            got = -1
        sender.join()
        if got == size:
            if ending in ("half", "answered"):
                tail = until_end(conn)
                if tail:
                    tally.add(unclear=1)
            tally.add(relayed=1, from_clients=size, from_target=size)
            return True
        if got == 0:
            tally.add(failed=1)
            return False
        tally.add(unclear=1)
        self.errors.append(f"{name}: {got} of {size} echoed")
        return False

    def bulk(self, index):
        rng = random.Random(index)
        for _ in self.rounds():
            size = int(4096 * (1024 ** (rng.random())))  # 4 KiB .. 4 MiB
            ending = rng.choice(["close", "half", "reset"])
            try:
                conn = self.connect("bulk")
            except OSError:
                continue
            carried = self.echo_exchange("bulk", conn, size, ending)
            if carried and ending == "reset":
                reset_close(conn)
            else:
                conn.close()

    def short(self, index):
        sources = ["127.0.0.1", "127.0.0.2"]
        # Half the clients keep one port and reset, so that it comes back at
        # once, while the relay may not have seen its last connection end.
        fixed = free_port() if index % 2 == 0 else 0
        n = 0
        for _ in self.rounds():
            n += 1
            source = sources[(index // 2) % 2] if fixed else sources[n % 2]
            try:
                conn = self.connect("short", source, fixed, reuse=bool(fixed))
            except OSError:
                time.sleep(0.001)
                continue
            # The target ends first, after its answer, so that the waiting
            # after the close falls on its fixed port and not on the
            # machine's ephemeral ones; a reset leaves none.
            carried = self.echo_exchange("short", conn, 39, "reset" if fixed else "answered")
            if fixed and carried:
                reset_close(conn)
            else:
                conn.close()

    def limited(self, _index):
        tally = self.tallies["limited"]
        for _ in self.rounds(calm_only=True):
            conns = []
            for _ in range(4):
                try:
                    conns.append(self.connect("limited", "127.0.0.3"))
                except OSError:
                    pass
            for conn in conns:
                try:
                    conn.sendall(b"ping")
                    got = recv_exactly(conn, 4)
                except OSError:
                    got = 0
                if got == 4:
                    tally.add(relayed=1, from_clients=4, from_target=4)
                elif got == 0:
                    tally.add(refused=1)
                else:
                    tally.add(unclear=1)
            # Every connection ends, and the relay sees it end, before the
            # next four: each wave meets the limit afresh.
            for conn in conns:
                conn.shutdown(socket.SHUT_WR)
            for conn in conns:
                until_end(conn)
                conn.close()

    def down(self, _index):
        tally = self.tallies["down"]
        for _ in self.rounds():
            try:
                conn = self.connect("down")
            except OSError:
                continue
            got = until_end(conn)
            conn.close()
            if got == 0:
                tally.add(failed=1)
            else:
                tally.add(unclear=1)

    def mute(self, index):
        resetter = index % 2 == 1
        for _ in self.rounds(calm_only=resetter):
            try:
                conn = self.connect("mute")
            except OSError:
                continue
            if resetter:
                # Reset well before the greeting: relayed, counted, no bytes.
                time.sleep(0.02)
                reset_close(conn)
                self.tallies["mute"].add(relayed=1)
                continue
            self.answer_greeting("mute", conn, b"x" * 100, end_first=True)

    def greeter(self, _index):
        for _ in self.rounds():
            try:
                conn = self.connect("greeter")
            except OSError:
                continue
            self.answer_greeting("greeter", conn, b"ok", end_first=False)

    def answer_greeting(self, name, conn, answer, end_first):
        """Waits for the target's greeting, answers, and reads until the
        end: carried when the greeting came, failed when the end came
        first."""
        try:
            got = recv_exactly(conn, len(GREETING))
            if got == len(GREETING):
                conn.sendall(answer)
                if end_first:
                    conn.shutdown(socket.SHUT_WR)
                until_end(conn)
        except OSError:
            got = -1
        conn.close()
        self.outcome(name, got, len(GREETING), from_clients=len(answer), from_target=len(GREETING))

    def outcome(self, name, got, expected, **carried):
        tally = self.tallies[name]
        if got == expected:
            tally.add(relayed=1, **carried)
        elif got == 0:
            tally.add(failed=1)
        else:
            tally.add(unclear=1)

    def idle_burst(self, count):
        conns = []
        for _ in range(count):
            try:
                conns.append(self.connect("idle"))
            except OSError:
                pass
        time.sleep(2)
        # Each one waits for its greeting (carried) or its end (failed); those
        # in the backlog get theirs as descriptors come free.
        results = []

        def settle(conn):
            try:
                got = recv_exactly(conn, len(GREETING))
            except OSError:
                got = -1
            results.append(got)
            conn.close()

        waiters = [threading.Thread(target=settle, args=(c,)) for c in conns]
        for waiter in waiters:
            waiter.start()
        for waiter in waiters:
            waiter.join()
        for got in results:
            self.outcome("idle", got, len(GREETING), from_target=len(GREETING))

    # ------------------------------------------------------------ the run

    def write_profile(self, folder):
        limits = {"limited": "2"}
        lines = ["[映射数量]", f"映射总数={len(self.names)}", "[映射列表]"]
        for n, name in enumerate(self.names, start=1):
            lines += [
                f"输入地址{n}={HOST}",
                f"输入端口{n}={self.ports[name]}",
                f"输出地址{n}={HOST}",
                f"输出端口{n}={self.targets[name]}",
                f"映射备注{n}={name}",
                f"同IP限制{n}={limits.get(name, '')}",
                f"自动启动{n}=真",
            ]
        with open(os.path.join(folder, "PortMap.ini"), "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode("cp936"))

    def read_table(self):
        rows = {}
        try:
            with open(self.dump, encoding="utf-8") as f:
                for line in f:
                    cells = line.rstrip("\n").split("\t")
                    if len(cells) >= 12:
                        rows[cells[0]] = cells
        except OSError:
            pass
        return rows

    def counters(self, cells):
        # A cell nothing has been written to yet is empty.
        def kb(text):
            return round(float(text.removesuffix("kb") or 0) * 1000)

        def number(text):
            return int(text or 0)

        return {
            "current": number(cells[6]),
            "total": number(cells[7]),
            "rejected": number(cells[8]),
            "received": kb(cells[9]),
            "sent": kb(cells[10]),
            "failed": number(cells[11]),
        }

    def process_state(self):
        sockets = pipes = 0
        fd_dir = f"/proc/{self.proc.pid}/fd"
        for entry in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, entry))
            except OSError:
                continue
            sockets += link.startswith("socket:")
            pipes += link.startswith("pipe:")
        with open(f"/proc/{self.proc.pid}/maps") as f:
            self.sanitized = "libasan" in f.read()
        rss = 0
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return {"sockets": sockets, "pipes": pipes, "fds": len(os.listdir(fd_dir)), "rss_kib": rss}

    def quiesce(self, timeout):
        """Until no connection is current and two tables in a row agree."""
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            time.sleep(1.5)
            table = self.read_table()
            if len(table) == len(self.names) and all(self.counters(c)["current"] == 0 for c in table.values()):
                if table == last:
                    return table
                last = table
        return self.read_table()

    def start_program(self, work):
        folder = os.path.join(work, "program")
        os.makedirs(folder)
        exe = os.path.join(folder, "portmap")
        shutil.copy2(self.program, exe)
        self.write_profile(folder)
        self.dump = os.path.join(work, "table.tsv")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", PORTMAP_TABLE_DUMP=self.dump)
        # A sanitized program: a small quarantine, so that its memory shows
        # what the program holds rather than what the sanitizer keeps back.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        argv = [exe] + (["--relay-threads", str(self.loops)] if self.loops else [])
        self.log = open(os.path.join(work, "program.log"), "w")
        self.proc = subprocess.Popen(argv, cwd=folder, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while len(self.read_table()) < len(self.names) and time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the program ended at start with status {self.proc.returncode}")
            time.sleep(0.2)

    def run(self):
        self.names = ["bulk", "short", "limited", "down", "mute", "greeter", "idle"]
        serves = {
            "bulk": echo,
            "short": answer(39),
            "limited": answer(4),
            "mute": mute,
            "greeter": greet_then_reset,
            "idle": hold,
        }
        self.targets = {}
        self.target_servers = {}
        for name in self.names:
            self.tallies[name] = Tally()
            self.ports[name] = free_port()
            if name == "down":
                self.targets[name] = free_port()  # nothing listens there
            else:
                target = Target(serves[name])
                self.target_servers[name] = target
                self.targets[name] = target.port
        work = tempfile.mkdtemp(prefix="portmap-soak-")
        self.start_program(work)
        workers = {"bulk": 6, "short": 6, "limited": 1, "down": 1, "mute": 4, "greeter": 2}
        threads = []
        for name, count in workers.items():
            for index in range(count):
                thread = threading.Thread(target=getattr(self, name), args=(index,), daemon=True)
                thread.start()
                threads.append(thread)
        # Warm up: every path taken, then the limit, set by what the program
        # holds with no client about, and one burst past it; the baseline is
        # what it holds after that, its pools and caches at their fullest.
        self.open.set()
        time.sleep(min(15, self.duration / 4))
        self.pause()
        self.quiesce(60)
        time.sleep(8)  # lingering closes and spare pipes settle
        limit = self.process_state()["fds"] + 300
        resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
        self.idle_burst(400)
        self.quiesce(60)
        time.sleep(8)
        self.baseline = self.process_state()
        started = time.time()
        self.open.set()
        bursts = 0
        next_burst = time.time() + 5
        while time.time() - started < self.duration and self.proc.poll() is None:
            if time.time() >= next_burst:
                self.calm.clear()
                self.wait_idle(lambda: self.calm_rounds == 0)
                self.idle_burst(400)
                bursts += 1
                time.sleep(3)  # descriptors come back before the paused go on
                self.calm.set()
                next_burst = time.time() + 30
            time.sleep(0.5)
        self.pause()
        self.stop.set()
        for thread in threads:
            thread.join(120)
        alive = self.proc.poll() is None
        table = self.quiesce(60) if alive else self.read_table()
        time.sleep(8)
        final = self.process_state() if alive else None
        elapsed = time.time() - started
        return self.report(table, final, bursts, elapsed, limit, work)

    def pause(self):
        self.open.clear()
        self.wait_idle(lambda: self.active == 0)

    def wait_idle(self, idle):
        deadline = time.time() + 180
        while time.time() < deadline:
            with self.active_lock:
                if idle():
                    return
            time.sleep(0.05)
        self.errors.append("clients still busy after 180 s")

    def report(self, table, final, bursts, elapsed, limit, work):
        exact = True
        print(f"soak: {elapsed / 60:.1f} min, relay threads {self.loops or 'default'}, open-files limit {limit},"
              f" {bursts} bursts of 400 idle clients")
        columns = [("total", "累计连接"), ("rejected", "累计拒绝"), ("failed", "失败次数"),
                   ("received", "累计接收"), ("sent", "累计发送"), ("current", "当前连接")]
        for name in self.names:
            t = self.tallies[name]
            expected = {
                "total": t.relayed + t.failed,
                "rejected": t.refused,
                "failed": t.failed,
                "received": t.from_clients,
                "sent": t.from_target,
                "current": 0,
            }
            if name == "mute":
                # A client that resets before the greeting cannot tell a
                # failed connect from one made: the target can, by what it
                # accepted.
                expected["failed"] = expected["total"] - self.target_servers[name].accepted
            cells = table.get(name)
            seen = self.counters(cells) if cells else None
            parts = []
            for key, label in columns:
                shown = seen[key] if seen else None
                mark = "" if shown == expected[key] else " MISMATCH"
                if mark:
                    exact = False
                parts.append(f"{label} {shown}/{expected[key]}{mark}")
            if t.unclear:
                exact = False
                parts.append(f"unclear {t.unclear}")
            print(f"  {name:8} " + "  ".join(parts))
        if final is None:
            exact = False
            print(f"  the program ended with status {self.proc.returncode}; its log: {work}/program.log")
        else:
            b = self.baseline
            ratio = final["rss_kib"] / b["rss_kib"]
            pipe_room = 2 * 8 * (self.loops or len(os.sched_getaffinity(0))) + b["pipes"]
            sockets_ok = final["sockets"] == b["sockets"]
            pipes_ok = final["pipes"] <= pipe_room
            # A sanitizer's allocator keeps what the program once held, so
            # its memory shows the busiest moment, not what is held now;
            # there the leak check at exit (the exit status) says it.
            memory_ok = ratio <= 1.25 or self.sanitized
            exact = exact and sockets_ok and pipes_ok and memory_ok
            memory_note = " (sanitized: the leak check at exit decides)" if self.sanitized else ""
            print(f"  sockets {final['sockets']}/{b['sockets']} at baseline{'' if sockets_ok else ' MISMATCH'}"
                  f"  pipes {final['pipes']} (baseline {b['pipes']}, spares allowed to {pipe_room})"
                  f"{'' if pipes_ok else ' TOO MANY'}  memory {final['rss_kib'] / 1024:.1f} MiB,"
                  f" {ratio:.2f} x baseline{'' if memory_ok else ' GREW'}{memory_note}")
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(60)
            except Exception:
                self.proc.kill()
                status = "killed"
            if status != 0:
                exact = False
                print(f"  exit status {status}; its log: {work}/program.log")
            elif self.sanitized:
                print("  exit status 0: no leak, no sanitizer report")
        for error in self.errors[:5]:
            print(f"  {error}")
        print("verdict: " + ("EXACT" if exact else f"NOT EXACT (log and table in {work})"))
        if exact:
            shutil.rmtree(work, ignore_errors=True)
        return 0 if exact else 1


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    soak = Soak(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]))
    try:
        return soak.run()
    finally:
        # Whatever went wrong here, the program does not outlive the soak.
        if getattr(soak, "proc", None) is not None and soak.proc.poll() is None:
            soak.proc.kill()
            soak.proc.wait()


if __name__ == "__main__":
    sys.exit(main())
