"""The loads: iperf3 bulk streams and wrk HTTP requests, each bounded in
time, each returning the figures it measured."""

import json
import os
import subprocess

from peers import SMALL_FILE

HERE = os.path.dirname(os.path.abspath(__file__))


class LoadError(RuntimeError):
    pass


def iperf(port, seconds, reverse=False, streams=1, host="127.0.0.1"):
    """One iperf3 test through host:port; returns (bytes received, seconds,
    CPU seconds of both ends together)."""
    argv = ["iperf3", "--client", host, "--port", str(port), "--time", str(seconds), "--json"]
    argv += ["--connect-timeout", "3000"]
    if reverse:
        argv.append("--reverse")
    if streams > 1:
        argv += ["--parallel", str(streams)]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 8)
    except subprocess.TimeoutExpired:
        raise LoadError("iperf3 did not finish in time")
    try:
        report = json.loads(done.stdout)
    except ValueError:
        raise LoadError(f"iperf3: {done.stderr.strip() or done.stdout.strip()[:200]}")
    if "error" in report:
        raise LoadError(f"iperf3: {report['error']}")
    received = report["end"]["sum_received"]
    cpu = report["end"].get("cpu_utilization_percent", {})
    elapsed = received["seconds"]
    ends_cpu = (cpu.get("host_total", 0.0) + cpu.get("remote_total", 0.0)) / 100.0 * elapsed
    return received["bytes"], elapsed, ends_cpu


def wrk(port, seconds, connections, threads, close=False, host="127.0.0.1"):
    """wrk against the small file through host:port. close sends
    "Connection: close", so every request opens a connection of its own.
    Returns a dict: rate (requests/s), p50_us, p99_us, errors."""
    argv = ["wrk", "--threads", str(threads), "--connections", str(connections), "--duration", f"{seconds}s"]
    argv += ["--timeout", "2s", "--script", os.path.join(HERE, "wrk_summary.lua")]
    if close:
        argv += ["--header", "Connection: close"]
    where = f"[{host}]" if ":" in host else host
    argv.append(f"http://{where}:{port}/{SMALL_FILE}")
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 8)
    except subprocess.TimeoutExpired:
        raise LoadError("wrk did not finish in time")
    line = next((l for l in done.stdout.splitlines() if l.startswith("WRK ")), None)
    if line is None:
        raise LoadError(f"wrk: {done.stderr.strip() or done.stdout.strip()[:200]}")
    report = json.loads(line[4:])
    if report["requests"] == 0:
        raise LoadError("wrk: no request was answered")
    failures = sum(report["errors"].values())
    return {
        "rate": report["requests"] / (report["duration_us"] / 1e6),
        "p50_us": report["p50_us"],
        "p99_us": report["p99_us"],
        "failures": failures,
        "requests": report["requests"],
    }
