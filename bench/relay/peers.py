"""The servers of a run: the targets (iperf3, nginx, a holder of idle
connections) and the relays in front of them (haproxy, socat, the program).
Every configuration lives in the run's own temporary folder and every port is
on 127.0.0.1 (and, for the IPv6 legs, on ::1), chosen free when the run
starts."""

import os
import shutil
import socket
import sys

from idle import TOKEN
from procs import wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))

# The three targets every relay puts a port in front of.
TARGETS = ("bulk", "http", "hold")
# Over IPv6 only the single stream and the new connections are measured.
TARGETS_6 = ("bulk", "http")


def have_ipv6():
    """Whether this machine has ::1 to listen on."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
            return True
    except OSError:
        return False

# Idle connections a relay can hold at most: haproxy needs two descriptors a
# connection plus its own, below the 20 000 hard limit of this machine.
MAX_CONNECTIONS = 9000

SMALL_FILE = "small.txt"
SMALL_FILE_BYTES = 128


class Relay:
    """One way to reach the targets: direct, or through a relay process."""

    def __init__(self, name, ports, proc=None, forks=False, note="", host="127.0.0.1"):
        self.name = name
        self.ports = ports  # target name -> port to connect to
        self.host = host  # the address those ports are on
        self.proc = proc
        self.forks = forks  # works in a child process per connection
        self.note = note
        self.available = True
        self.why_unavailable = ""
        self.variant = False  # a thread-count variant, measured on requests only

    @property
    def pid(self):
        return self.proc.pid if self.proc else None


def start_targets(procs, work, ports, ports_6=None):
    """Starts iperf3, nginx and the idle-connection holder; ports maps each
    target name to its port. With ports_6, a second iperf3 and nginx listen
    on ::1 as well, at those ports. Returns the direct way to them, and the
    direct way over ::1 (None without ports_6)."""
    started = {}
    started["bulk"] = procs.start(
        "iperf3-server", ["iperf3", "--server", "--bind", "127.0.0.1", "--port", str(ports["bulk"])]
    )
    if ports_6:
        started["bulk-6"] = procs.start(
            "iperf3-server-6", ["iperf3", "--server", "--bind", "::1", "--port", str(ports_6["bulk"])]
        )
    listen_6 = f"\n        listen [::1]:{ports_6['http']} backlog=4096;" if ports_6 else ""

    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, SMALL_FILE), "wb") as f:
        f.write((b"0123456789abcdef" * (SMALL_FILE_BYTES // 16))[: SMALL_FILE_BYTES - 1] + b"\n")
    # nginx's workers drop to an unprivileged user when started by root: they
    # must be able to read the file.
    for path in (work, www):
        os.chmod(path, 0o755)
    os.chmod(os.path.join(www, SMALL_FILE), 0o644)
    nginx_dir = os.path.join(work, "nginx")
    os.makedirs(nginx_dir, exist_ok=True)
    conf = os.path.join(nginx_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(
            f"""daemon off;
worker_processes 8;
pid {nginx_dir}/nginx.pid;
error_log {nginx_dir}/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path {nginx_dir}/body;
    proxy_temp_path {nginx_dir}/proxy;
    fastcgi_temp_path {nginx_dir}/fastcgi;
    uwsgi_temp_path {nginx_dir}/uwsgi;
    scgi_temp_path {nginx_dir}/scgi;
    server {{
        listen 127.0.0.1:{ports['http']} backlog=4096;{listen_6}
        root {www};
    }}
}}
"""
        )
    started["http"] = procs.start("nginx", ["nginx", "-p", nginx_dir, "-c", conf, "-e", nginx_dir + "/error.log"])

    started["hold"] = procs.start(
        "hold-server",
        [sys.executable, os.path.join(HERE, "idle.py"), "serve", str(ports["hold"])],
    )
    wanted = {name: [ports[name]] for name in TARGETS}
    if ports_6:
        wanted["bulk-6"] = [ports_6["bulk"]]
        wanted["http"].append(ports_6["http"])
    for name, proc in started.items():
        if not wait_listening(wanted[name], proc, 10):
            raise RuntimeError(f"target {name} did not start (see its log in {procs.log_dir})")
    return Relay("direct", dict(ports)), (Relay("direct-6", dict(ports_6), host="::1") if ports_6 else None)


def start_haproxy(procs, work, ports, targets, threads, name="haproxy"):
    """haproxy in mode tcp with its stock buffers and timeouts long enough for
    idle connections, in front of the targets at the address they are on (and
    listening on the same); threads is its nbthread, or None for its
    default."""
    host = f"[{targets.host}]" if ":" in targets.host else targets.host
    conf = os.path.join(work, name + ".cfg")
    lines = ["global", f"    maxconn {MAX_CONNECTIONS}"]
    if threads:
        lines.append(f"    nbthread {threads}")
    lines += [
        "defaults",
        "    mode tcp",
        f"    maxconn {MAX_CONNECTIONS}",
        "    timeout connect 5s",
        "    timeout client 10m",
        "    timeout server 10m",
    ]
    for target in targets.ports:
        lines += [
            f"frontend {target}_in",
            f"    bind {host}:{ports[target]}",
            f"    default_backend {target}_out",
            f"backend {target}_out",
            f"    server {target} {host}:{targets.ports[target]}",
        ]
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    proc = procs.start(name, ["haproxy", "-db", "-f", conf])
    note = f"nbthread {threads}" if threads else "nbthread default"
    relay = Relay(name, {t: ports[t] for t in targets.ports}, proc, note=note, host=targets.host)
    if not wait_listening(relay.ports.values(), proc, 10):
        raise RuntimeError(f"{name} did not start (see {procs.log_dir}/{name}.log)")
    return relay


def start_socat(procs, ports, targets):
    """One socat per target, forking a child for every connection, with its
    default buffer size."""
    procs_by_target = {}
    for name in TARGETS:
        procs_by_target[name] = procs.start(
            f"socat-{name}",
            [
                "socat",
                f"TCP-LISTEN:{ports[name]},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                f"TCP:127.0.0.1:{targets.ports[name]}",
            ],
        )
    for name, proc in procs_by_target.items():
        if not wait_listening([ports[name]], proc, 10):
            raise RuntimeError(f"socat for {name} did not start")
    relay = Relay("socat", dict(ports), procs_by_target["bulk"], forks=True, note="fork per connection")
    relay.procs_by_target = procs_by_target
    return relay


def _ini_text(ports, targets):
    names = list(targets.ports)
    lines = ["[映射数量]", f"映射总数={len(names)}", "[映射列表]"]
    for n, name in enumerate(names, start=1):
        lines += [
            f"输入地址{n}={targets.host}",
            f"输入端口{n}={ports[name]}",
            f"输出地址{n}={targets.host}",
            f"输出端口{n}={targets.ports[name]}",
            f"映射备注{n}={name}",
            f"同IP限制{n}=",
            f"自动启动{n}=真",
        ]
    return "\r\n".join(lines) + "\r\n"


def start_program(procs, work, ports, targets, program, timeout, threads=None, name="portmap"):
    """The program itself: a copy of the executable in a folder of its own
    with a generated configuration beside it, on the offscreen platform. Its
    auto-started mappings listen before the window shows. threads is its
    --relay-threads, or None for its default (the CPUs it may use)."""
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, exe)
    with open(os.path.join(folder, "PortMap.ini"), "wb") as f:
        f.write(_ini_text(ports, targets).encode("cp936"))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    argv = [exe] + (["--relay-threads", str(threads)] if threads else [])
    proc = procs.start(name, argv, cwd=folder, env=env)
    note = f"--relay-threads {threads}" if threads else f"--relay-threads default ({len(os.sched_getaffinity(0))})"
    relay = Relay(name, {t: ports[t] for t in targets.ports}, proc, note=note, host=targets.host)
    if not wait_listening(relay.ports.values(), proc, timeout):
        ended = proc.poll()
        relay.why_unavailable = (
            f"ended with status {ended}" if ended is not None else f"its mappings did not listen within {timeout:g} s"
        )
    elif "hold" in relay.ports and not relays_echo(ports["hold"], timeout):
        relay.why_unavailable = "it listens but relays nothing"
    if relay.why_unavailable:
        relay.available = False
        procs.stop(proc)
    return relay


def relays_echo(port, timeout):
    """One connection through the relay to the echoing target: does what is
    sent come back? Spares a run the time-outs of every load on a relay that
    accepts but does not relay."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(TOKEN)
            echoed = b""
            while len(echoed) < len(TOKEN):
                data = conn.recv(len(TOKEN) - len(echoed))
                if not data:
                    break
                echoed += data
            return echoed == TOKEN
    except OSError:
        return False
