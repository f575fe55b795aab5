"""What the run measures: each figure with its unit, which way is better and
the mark the program has to reach against haproxy."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Metric:
    key: str
    label: str
    unit: str
    scale: float  # shown value = measured value / scale
    digits: int
    higher_is_better: bool
    # Marks against a peer: (our leg, their leg, factor): our figure divided
    # by theirs must reach the factor (at least, when higher is better; at
    # most, when lower is).
    marks: tuple = ()
    # An absolute mark on the program's own figure, in shown units (at most).
    at_most: float = None
    short: str = ""  # label in the plot
    # How the rounds become one figure: their median, or their best for a
    # tail figure, which any other work on the machine inflates by whole
    # milliseconds in whichever round it happens to fall.
    best_of_rounds: bool = False
    # Measured for every leg, the thread-count variants included; the others
    # only for direct, socat and each relay at its default.
    every_leg: bool = False


def versus(factor, pairs=(("portmap", "haproxy"),)):
    return tuple((ours, theirs, factor) for ours, theirs in pairs)


# Each relay at its default (a thread per core), then at four and at one.
THREAD_PAIRS = (("portmap", "haproxy"), ("portmap-4", "haproxy-4"), ("portmap-1", "haproxy-1"))


GBIT = 1e9 / 8  # bytes per second in a Gbit/s

BULK = [
    Metric("up", "one stream, client to target", "Gbit/s", GBIT, 2, True, marks=versus(3.0), short="1 stream up"),
    Metric("down", "one stream, target to client", "Gbit/s", GBIT, 2, True, marks=versus(3.0), short="1 stream down"),
    Metric("par8", "8 parallel streams", "Gbit/s", GBIT, 2, True, short="8 streams"),
    Metric("cpu", "CPU seconds per GiB relayed", "s/GiB", 1, 3, False, marks=versus(0.5), short="CPU s/GiB"),
]
REQUESTS = [
    Metric("cps", "new connections per second, 64 connections", "1/s", 1, 0, True, short="new conns/s",
           every_leg=True,
           marks=versus(1.0) + versus(1.1, THREAD_PAIRS[1:2]) + versus(1.3, THREAD_PAIRS[2:])),
    Metric("cps_user", "user-space share of the relay's CPU, new connections", "%", 0.01, 0, False,
           short="user CPU, conns", every_leg=True),
    Metric("ka_p50", "keep-alive latency p50, 1 connection", "us", 1, 0, False, short="p50, 1 conn"),
    Metric("ka_p99", "keep-alive latency p99, 1 connection", "us", 1, 0, False, marks=versus(1.2), short="p99, 1 conn",
           best_of_rounds=True),
    Metric("ka64_rate", "keep-alive requests per second, 64 connections", "1/s", 1, 0, True,
           short="req/s, 64", every_leg=True, marks=versus(1.0, THREAD_PAIRS[:2]) + versus(1.1, THREAD_PAIRS[2:])),
    Metric("ka64_user", "user-space share of the relay's CPU, keep-alive x64", "%", 0.01, 0, False,
           short="user CPU, x64", every_leg=True),
    Metric("ka64_p99", "keep-alive latency p99, 64 connections", "us", 1, 0, False, short="p99, 64",
           best_of_rounds=True, every_leg=True, marks=versus(1.2, THREAD_PAIRS[:2])),
    Metric("ka256_rate", "keep-alive requests per second, 256 connections", "1/s", 1, 0, True,
           short="req/s, 256", every_leg=True),
    Metric("ka256_p99", "keep-alive latency p99, 256 connections", "us", 1, 0, False, short="p99, 256",
           best_of_rounds=True, every_leg=True),
]


def idle_metrics(few, counts):
    """Memory at each count of idle connections; the latency of one active
    connection with few of them open and at each count."""
    return [
        *(
            Metric(f"mem{n}", f"memory per idle connection, {n} open", "KiB", 1024, 2, False, at_most=1.0, short=f"KiB/idle, {n}")
            for n in counts
        ),
        *(
            Metric(f"lat{n}", f"active connection latency p50, {n} idle open", "us", 1, 0, False)
            for n in [few, *counts]
        ),
        Metric("lat_growth", f"that latency with the most idle open / with {few}", "x", 1, 2, False, at_most=1.2),
    ]
