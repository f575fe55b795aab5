"""Processes of the benchmark: starting them so they die with the driver,
free ports, and what /proc tells about a process (CPU, memory, listeners)."""

import ctypes
import os
import random
import resource
import signal
import socket
import subprocess
import time

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_TICKS = os.sysconf("SC_CLK_TCK")


def raise_open_files_limit():
    """Each relayed connection costs a relay two descriptors and the holder of
    idle connections one each, so everything runs at the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def _die_with_parent():
    # A driver killed by its time bound must not leave servers behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Processes:
    """Every process the run starts, stopped together at the end."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self._started = []

    def start(self, name, argv, cwd=None, env=None, stdin=None, stdout=None):
        log = open(os.path.join(self.log_dir, name + ".log"), "wb")
        proc = subprocess.Popen(
            argv,
            cwd=cwd,
            env=env,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=stdout if stdout is not None else log,
            stderr=log,
            preexec_fn=_die_with_parent,
        )
        proc.bench_name = name
        proc.bench_log = log
        self._started.append(proc)
        return proc

    def stop(self, proc, grace=3.0):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.bench_log.close()
        if proc in self._started:
            self._started.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self._started)):
            self.stop(proc)


def _port_is_free(port):
    # Free both on the loopback address and on every address, of IPv6 too
    # where there is one: the program under test listens on all of them.
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            probe = socket.socket(family)
        except OSError:
            continue  # no IPv6 on this machine
        with probe:
            try:
                probe.bind((address, port))
            except OSError:
                return False
    return True


def free_ports(count, taken=()):
    """Ports below the kernel's ephemeral range, so that the thousands of
    outgoing connections of a run never sit on one we chose."""
    low_ephemeral = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low_ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    low, high = 20000, max(20000 + 4 * count + 100, low_ephemeral)
    chosen = []
    rng = random.Random()
    for _ in range(50 * count):
        port = rng.randrange(low, high)
        if port in chosen or port in taken:
            continue
        if _port_is_free(port):
            chosen.append(port)
            if len(chosen) == count:
                return chosen
    raise RuntimeError("no free ports found")


def _listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def wait_listening(ports, proc, timeout):
    """Waits until every port has a listener, reading the kernel's socket
    table rather than connecting, so no connection is counted anywhere.
    False when the time runs out or the process ends first."""
    deadline = time.monotonic() + timeout
    wanted = set(ports)
    while time.monotonic() < deadline:
        if wanted <= _listening_ports():
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold blanks and parentheses: split after the last.
    return text[text.rindex(")") + 2 :].split()


def cpu_seconds(pid, with_children=False):
    """utime + stime, and with_children adds the reaped children's
    (cutime + cstime): a forking relay does its work in children."""
    rest = _stat_fields(pid)
    ticks = int(rest[11]) + int(rest[12])
    if with_children:
        ticks += int(rest[13]) + int(rest[14])
    return ticks / _TICKS


def cpu_split(pid):
    """(user seconds, system seconds) of the process so far."""
    rest = _stat_fields(pid)
    return int(rest[11]) / _TICKS, int(rest[12]) / _TICKS


def _status_kib(pid, key, path="status"):
    with open(f"/proc/{pid}/{path}") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_bytes(pid):
    return _status_kib(pid, "VmRSS") * 1024


def children(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids.extend(int(k) for k in f.read().split())
    except OSError:
        pass
    return kids


def pss_bytes_with_children(pid):
    """Proportional set size of a process and its children: a process per
    connection shares most pages with its parent, which RSS would count
    again for every child."""
    total = 0
    for p in [pid] + children(pid):
        try:
            total += _status_kib(p, "Pss", "smaps_rollup") * 1024
        except OSError:
            pass  # a child that just ended
    return total


def wait_no_children(pid, timeout):
    deadline = time.monotonic() + timeout
    while children(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    # A child just gone may not be reaped yet; give the parent a moment.
    time.sleep(0.05)
