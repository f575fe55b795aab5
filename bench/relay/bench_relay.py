#!/usr/bin/env python3
"""The relay benchmark: the real program against a direct connection,
haproxy (mode tcp) and socat, all relaying the same targets on 127.0.0.1 in
one run, every figure printed with its ratio to the peers; the program and
haproxy also over ::1, for one stream and new connections. The program and
haproxy each run at their default of a thread per core, and (for the request
tests) with four threads and with one.

Run through scripts/bench-relay.sh, which installs the tools and builds an
optimised program. Each measurement is taken for every way of reaching the
targets, one after another, in a rotating order, and repeated; the median of
the rounds is shown (the best round for a p99), so a busy moment of the
machine lands on one round of one contestant rather than on all of one."""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import load
import metrics
import peers
import procs
import report

GIB = 1 << 30


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--program", required=True, help="the portmap executable to copy and run")
    p.add_argument("--out", required=True, help="folder for the results, the table and the logs")
    p.add_argument("--plot", help="PNG to draw the ratios into (needs gnuplot)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--bulk-seconds", type=int, default=2, help="length of one iperf3 test")
    p.add_argument("--request-seconds", type=int, default=2, help="length of one wrk test")
    p.add_argument("--idle", default="2000,8000", help="counts of idle connections to measure memory at")
    p.add_argument("--idle-few", type=int, default=10, help="idle connections open for the first latency")
    p.add_argument(
        "--socat-idle", type=int, default=2000, help="most idle connections for socat, which forks for each"
    )
    p.add_argument(
        "--baseline",
        help="another portmap executable (an earlier build) measured at one thread beside the rest, as before-1",
    )
    p.add_argument("--program-wait", type=float, default=10, help="seconds for the program's mappings to listen")
    p.add_argument("--time-limit", type=int, default=780, help="the whole run is stopped after this many seconds")
    return p.parse_args()


def log(text):
    print(text, file=sys.stderr, flush=True)


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = procs.Processes(work)
        self.samples = {}  # metric key -> leg name -> [values of the rounds]
        self.problems = []  # (leg, what) that failed and why

    def add(self, key, leg, value):
        self.samples.setdefault(key, {}).setdefault(leg.name, []).append(value)

    def attempt(self, leg, what, fn):
        try:
            return fn()
        except load.LoadError as e:
            self.problems.append((leg.name, f"{what}: {e}"))
            log(f"  {leg.name}: {what} failed: {e}")
            return None

    def note_failures(self, leg, what, got):
        if got["failures"]:
            self.problems.append((leg.name, f"{what}: {got['failures']} of {got['requests']} requests failed"))

    # The relay's own CPU time: the forking relay's work is done by children,
    # counted in the parent once they are reaped.
    def relay_cpu(self, leg):
        if leg.forks:
            procs.wait_no_children(leg.pid, 5)
            return procs.cpu_seconds(leg.pid, with_children=True)
        return procs.cpu_seconds(leg.pid)

    BULK_TESTS = (("up", False, 1), ("down", True, 1), ("par8", False, 8))

    def bulk_round(self, legs, keys=None):
        a = self.args
        cpu = {leg.name: [0.0, 0] for leg in legs}
        for key, reverse, streams in self.BULK_TESTS:
            if keys and key not in keys:
                continue
            for leg in legs:
                before = self.relay_cpu(leg) if leg.pid else 0.0
                got = self.attempt(
                    leg,
                    key,
                    lambda: load.iperf(
                        leg.ports["bulk"], a.bulk_seconds, reverse=reverse, streams=streams, host=leg.host
                    ),
                )
                if got is None:
                    continue
                received, seconds, ends_cpu = got
                self.add(key, leg, received / seconds)
                if streams == 1:
                    spent = self.relay_cpu(leg) - before if leg.pid else ends_cpu
                    cpu[leg.name][0] += spent
                    cpu[leg.name][1] += received
        for leg in legs:
            spent, moved = cpu[leg.name]
            if moved and not keys:
                self.add("cpu", leg, spent / (moved / GIB))

    # (test, connections, threads, Connection: close, every leg, {figure: what
    # of wrk's summary}). wrk's four threads keep the client from being the
    # limit; the thread-count variants of the relays run what tells them apart.
    REQUEST_TESTS = (
        ("cps", 64, 4, True, True, {"cps": "rate", "cps_user": "user_share"}),
        ("keep-alive", 1, 1, False, False, {"ka_p50": "p50_us", "ka_p99": "p99_us"}),
        ("keep-alive x64", 64, 4, False, True, {"ka64_rate": "rate", "ka64_p99": "p99_us", "ka64_user": "user_share"}),
        ("keep-alive x256", 256, 4, False, True, {"ka256_rate": "rate", "ka256_p99": "p99_us"}),
    )

    def request_round(self, legs, tests=None):
        s = self.args.request_seconds
        for test, connections, threads, close, every_leg, figures in self.REQUEST_TESTS:
            if tests and test not in tests:
                continue
            for leg in legs:
                if leg.variant and not every_leg:
                    continue
                split = procs.cpu_split(leg.pid) if leg.pid and not leg.forks else None
                got = self.attempt(
                    leg, test, lambda: load.wrk(leg.ports["http"], s, connections, threads, close=close, host=leg.host)
                )
                if got:
                    # The relay's user-space share of its own CPU time in the test.
                    if split:
                        user, system = (b - a for a, b in zip(split, procs.cpu_split(leg.pid)))
                        if user + system > 0:
                            got["user_share"] = user / (user + system)
                    self.note_failures(leg, test, got)
                    for figure, key in figures.items():
                        if key in got:
                            self.add(figure, leg, got[key])

    def memory(self, leg):
        if leg.forks:
            return procs.pss_bytes_with_children(leg.procs_by_target["hold"].pid)
        return procs.rss_bytes(leg.pid)

    def idle(self, leg, few, counts):
        """Memory with counts idle relayed connections open, and the latency
        of one active keep-alive connection with few and with the most."""
        holder = self.procs.start(
            f"holder-{leg.name}",
            [sys.executable, os.path.join(peers.HERE, "idle.py"), "hold", str(leg.ports["hold"])],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )

        def ask(command):
            holder.stdin.write((command + "\n").encode())
            holder.stdin.flush()
            answer = holder.stdout.readline().decode().strip()
            if not answer.startswith("ok"):
                raise load.LoadError(f"{command}: {answer or 'the holder ended'}")
            return answer

        def latency():
            return load.wrk(leg.ports["http"], self.args.request_seconds, 1, 1)["p50_us"]

        def measure():
            time.sleep(0.5)  # let the relay settle after the earlier loads
            before = self.memory(leg)
            ask(f"open {few}")
            first = latency()
            self.add(f"lat{few}", leg, first)
            for n in counts:
                ask(f"open {n}")
                time.sleep(0.3)
                self.add(f"mem{n}", leg, (self.memory(leg) - before) / n)
                last = latency()
                self.add(f"lat{n}", leg, last)
                log(f"  {leg.name}: {n} idle open")
            broken = int(ask("check").split()[1])
            if broken:
                raise load.LoadError(f"{broken} idle connections were closed by the relay")
            self.add("lat_growth", leg, last / first)

        try:
            self.attempt(leg, "idle connections", measure)
        finally:
            if holder.poll() is None:
                try:
                    holder.stdin.write(b"close\n")
                    holder.stdin.close()
                    holder.wait(30)
                except (OSError, subprocess.TimeoutExpired):
                    pass
            self.procs.stop(holder)
            if leg.forks:
                procs.wait_no_children(leg.procs_by_target["hold"].pid, 20)
            else:
                time.sleep(1.0)


def main():
    args = parse_args()
    counts = [int(n) for n in args.idle.split(",")]
    limit = procs.raise_open_files_limit()
    # Two descriptors a relayed connection in the relay, and some to spare.
    most = min(peers.MAX_CONNECTIONS, (limit - 500) // 2)
    if counts[-1] > most:
        log(f"the open-files limit {limit} allows {most} idle relayed connections at most")
        counts = [min(n, most) for n in counts]

    def out_of_time(signum, frame):
        raise SystemExit(f"stopped after {args.time_limit} s: the run took too long")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    signal.alarm(args.time_limit)

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-relay-")
    run = Run(args, work)
    started = time.monotonic()
    try:
        names = peers.TARGETS
        six = peers.have_ipv6()
        ports = procs.free_ports(9 * len(names) + (3 * len(peers.TARGETS_6) if six else 0))
        by = lambda i: dict(zip(names, ports[i * len(names) : (i + 1) * len(names)]))
        first_6 = 9 * len(names)
        by_6 = lambda i: dict(
            zip(peers.TARGETS_6, ports[first_6 + i * len(peers.TARGETS_6) : first_6 + (i + 1) * len(peers.TARGETS_6)])
        )
        log("starting the targets (iperf3, nginx, the idle-connection server) and the relays")
        direct, direct_6 = peers.start_targets(run.procs, work, by(0), by_6(0) if six else None)
        haproxy = peers.start_haproxy(run.procs, work, by(1), direct, None)
        socat = peers.start_socat(run.procs, by(2), direct)
        program = peers.start_program(run.procs, work, by(3), direct, args.program, args.program_wait)
        # The thread-count variants: requests only.
        haproxy4 = peers.start_haproxy(run.procs, work, by(4), direct, 4, "haproxy-4")
        haproxy1 = peers.start_haproxy(run.procs, work, by(5), direct, 1, "haproxy-1")
        program4 = peers.start_program(
            run.procs, work, by(6), direct, args.program, args.program_wait, threads=4, name="portmap-4"
        )
        program1 = peers.start_program(
            run.procs, work, by(7), direct, args.program, args.program_wait, threads=1, name="portmap-1"
        )
        variants = [haproxy4, haproxy1, program4, program1]
        if args.baseline:
            variants.append(
                peers.start_program(
                    run.procs, work, by(8), direct, args.baseline, args.program_wait, threads=1, name="before-1"
                )
            )
        # The IPv6 legs (one stream up, new connections), all on ::1.
        legs_6 = []
        if six:
            haproxy_6 = peers.start_haproxy(run.procs, work, by_6(1), direct_6, None, "haproxy-6")
            program_6 = peers.start_program(
                run.procs, work, by_6(2), direct_6, args.program, args.program_wait, name="portmap-6"
            )
            legs_6 = [direct_6, haproxy_6]
            if program_6.available:
                legs_6.append(program_6)
            else:
                log(f"portmap-6 is not measured: {program_6.why_unavailable}")
        else:
            log("the IPv6 legs are not measured: this machine has no ::1")
        for leg in (direct, haproxy, socat, program, *legs_6):
            leg.variant = False
        for leg in variants:
            leg.variant = True
        legs = [direct, haproxy, socat]
        for leg in [program] + variants:
            if leg.available:
                legs.append(leg)
            else:
                log(f"{leg.name} is not measured: {leg.why_unavailable}")
        main_legs = [leg for leg in legs if not leg.variant]
        for r in range(args.rounds):
            order = main_legs[r % len(main_legs) :] + main_legs[: r % len(main_legs)]
            log(f"round {r + 1} of {args.rounds}: bulk streams")
            run.bulk_round(order)
            order = legs[r % len(legs) :] + legs[: r % len(legs)]
            log(f"round {r + 1} of {args.rounds}: requests")
            run.request_round(order)
            if legs_6:
                order = legs_6[r % len(legs_6) :] + legs_6[: r % len(legs_6)]
                log(f"round {r + 1} of {args.rounds}: one stream and new connections over ::1")
                run.bulk_round(order, keys=("up",))
                run.request_round(order, tests=("cps",))
        for leg in main_legs[1:]:
            leg_counts = [n for n in counts if not leg.forks or n <= args.socat_idle] or [args.socat_idle]
            log(f"{leg.name}: idle connections up to {leg_counts[-1]}")
            run.idle(leg, args.idle_few, leg_counts)
    finally:
        signal.alarm(0)
        run.procs.stop_all()
        logs = os.path.join(args.out, "logs")
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(work, logs, ignore=shutil.ignore_patterns("portmap", "www", "*.pid"))
        shutil.rmtree(work, ignore_errors=True)

    all_metrics = metrics.BULK + metrics.REQUESTS + metrics.idle_metrics(args.idle_few, counts)
    figures = {}
    for m in all_metrics:
        best = max if m.higher_is_better else min
        pick = best if m.best_of_rounds else statistics.median
        figures[m.key] = {leg: pick(v) for leg, v in run.samples.get(m.key, {}).items()}
    setting = {
        "rounds": args.rounds,
        "bulk_seconds": args.bulk_seconds,
        "request_seconds": args.request_seconds,
        "haproxy": f"{haproxy.note}; haproxy-4 and haproxy-1: nbthread 4 and 1",
        "socat": f"{socat.note}, default buffer; idle connections up to {min(counts[-1], args.socat_idle)}",
        "portmap": (program.note if program.available else f"not measured: {program.why_unavailable}")
        + "; portmap-4 and portmap-1: --relay-threads 4 and 1"
        + ("; before-1: the baseline build at --relay-threads 1" if args.baseline else ""),
        "targets": "iperf3, nginx with 8 workers, the idle-connection holder",
        "wrk": "4 threads (1 for the single connection)",
        "ipv6": "direct-6, haproxy-6 and portmap-6: the same over ::1 (input and output), one stream up and new "
        "connections only" if six else "not measured: no ::1",
        "cores": os.cpu_count(),
        "kernel": os.uname().release,
        "seconds": round(time.monotonic() - started),
    }
    shown = [direct, haproxy, socat, program, haproxy4, program4, haproxy1, program1] + variants[4:]
    shown += [direct_6, haproxy_6, program_6] if six else []
    table = report.Table(all_metrics, figures, [leg.name for leg in shown])
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"setting": setting, "samples": run.samples, "figures": figures, "problems": run.problems}, f, indent=1)
    text = table.text(setting, run.problems)
    print(text)
    with open(os.path.join(args.out, "relay-bench.md"), "w") as f:
        f.write(table.markdown(setting, run.problems))
    if args.plot:
        report.plot(table, args.plot, args.out, setting)
        log(f"plot written to {args.plot}")


if __name__ == "__main__":
    main()
