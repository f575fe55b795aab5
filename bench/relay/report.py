"""The figures of a run as a table (plain text for the terminal, Markdown for
the README) and as a plot of every figure's ratio to haproxy's."""

import math
import os
import shutil
import subprocess

OURS = "portmap"
# The ratio columns: (our leg, their leg).
RATIOS = (
    ("portmap", "haproxy"),
    ("portmap-4", "haproxy-4"),
    ("portmap-1", "haproxy-1"),
    ("portmap", "socat"),
    ("portmap", "direct"),
    ("portmap-6", "haproxy-6"),
)
# Each leg's bar in the plot is a ratio to this leg's figure.
PLOT_BASE = {"portmap-4": "haproxy-4", "portmap-1": "haproxy-1"}
# Below this ratio of the direct connection to the best relay, the client or
# the target, not the relay, was the limit of a figure.
FAIR_DIRECT = 1.3


def _fmt(value, digits):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "—"
    return f"{value:,.{digits}f}"


class Table:
    def __init__(self, metrics, figures, legs):
        self.metrics = metrics
        self.figures = figures
        self.legs = legs

    def value(self, metric, leg):
        """The figure in shown units, or None when it was not measured."""
        v = self.figures.get(metric.key, {}).get(leg)
        return None if v is None else v / metric.scale

    def ratio(self, metric, peer, ours=OURS):
        mine, theirs = self.value(metric, ours), self.value(metric, peer)
        if mine is None or not theirs:
            return None
        return mine / theirs

    @staticmethod
    def _verdict(text, ok):
        return text + (" — not measured" if ok is None else (" — met" if ok else " — MISSED"))

    def marks(self, metric):
        """Each mark the program has to reach, with whether it did."""
        found = []
        for ours, theirs, factor in metric.marks:
            ratio = self.ratio(metric, theirs, ours)
            sign = "≥" if metric.higher_is_better else "≤"
            ok = None if ratio is None else (ratio >= factor if metric.higher_is_better else ratio <= factor)
            found.append(self._verdict(f"{ours} {sign} {factor:g}× {theirs}", ok))
        if metric.at_most is not None:
            mine = self.value(metric, OURS)
            found.append(
                self._verdict(f"≤ {metric.at_most:g} {metric.unit}", None if mine is None else mine <= metric.at_most)
            )
        return "; ".join(found)

    def rows(self):
        for m in self.metrics:
            values = [_fmt(self.value(m, leg), m.digits) for leg in self.legs]
            ratios = [_fmt(self.ratio(m, theirs, ours), 2) for ours, theirs in RATIOS]
            yield [m.label, m.unit, *values, *ratios, self.marks(m)]

    def header(self):
        return ["figure", "unit", *self.legs, *(f"{ours}/{theirs}" for ours, theirs in RATIOS), "mark"]

    def fairness(self):
        """Where the direct connection did not clearly outrun every relay:
        the client or the target set that figure, not the relay."""
        notes = []
        for m in self.metrics:
            if not m.higher_is_better or m.unit != "1/s":
                continue
            direct = self.value(m, "direct")
            relays = [self.value(m, leg) for leg in self.legs if not leg.startswith("direct")]
            relays = [v for v in relays if v]
            if not direct or not relays:
                continue
            best = max(relays)
            if direct < FAIR_DIRECT * best:
                notes.append(
                    f"Note: {m.label}: the direct connection reaches only {direct / best:.2f}× the best relay "
                    f"(less than {FAIR_DIRECT:g}×), so wrk or nginx, not the relay, was the limit there."
                )
        return notes

    def text(self, setting, problems):
        rows = [self.header(), *self.rows()]
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
        lines = []
        for r in rows:
            cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:-1], widths[1:])] + [r[-1]]
            lines.append("  ".join(cells).rstrip())
        notes = self.fairness()
        return "\n".join(
            [*self._setting_lines(setting), "", *lines, *([""] + notes if notes else []), *self._problem_lines(problems)]
        )

    def markdown(self, setting, problems):
        head = self.header()
        lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["---:"] * (len(head) - 2) + ["---"]) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows()]
        notes = self.fairness()
        return "\n".join(
            [*self._setting_lines(setting), "", *lines, *([""] + notes if notes else []), *self._problem_lines(problems)]
        ) + "\n"

    @staticmethod
    def _setting_lines(setting):
        return [
            f"Relay benchmark on {setting['cores']} cores, Linux {setting['kernel']}: median of "
            f"{setting['rounds']} rounds (p99: the best round), {setting['bulk_seconds']} s per iperf3 test and "
            f"{setting['request_seconds']} s per wrk test; the run took {setting['seconds']} s.",
            f"haproxy: mode tcp, {setting['haproxy']}. socat: {setting['socat']}. portmap: {setting['portmap']}. "
            f"Targets: {setting['targets']}; wrk: {setting['wrk']}. IPv6: {setting.get('ipv6', 'not measured')}.",
            "CPU: the relay process's utime+stime over the one-stream tests (socat: with its children; "
            "direct: both iperf3 ends). Memory: (VmRSS with N idle − before)/N (socat: PSS of all its processes).",
        ]

    @staticmethod
    def _problem_lines(problems):
        if not problems:
            return []
        return ["", "Failures:", *(f"  {leg}: {what}" for leg, what in problems)]


def plot(table, png, out, setting):
    """Two panels of bars, every figure as a ratio to haproxy's (1 = as
    haproxy): what should be high, and what should be low."""
    if shutil.which("gnuplot") is None:
        return
    plotted = [m for m in table.metrics if m.short and (not m.key.startswith("mem") or m is _first_memory(table))]
    legs = [
        leg
        for leg in ("direct", "socat", OURS, "portmap-4", "portmap-1")
        if any(table.value(m, leg) is not None for m in plotted)
    ]
    panels = []
    ratios_seen = []
    for want_high in (True, False):
        rows = []
        for m in plotted:
            bases = [table.value(m, PLOT_BASE.get(leg, "haproxy")) for leg in legs]
            cells = [table.value(m, leg) for leg in legs]
            if m.higher_is_better != want_high or not bases[0] or all(c is None for c in cells):
                continue
            ratios = [None if c is None or not b else c / b for c, b in zip(cells, bases)]
            ratios_seen += [r for r in ratios if r]
            rows.append((m.short, ["NaN" if r is None else f"{r:.4g}" for r in ratios]))
        panels.append(rows)
    data = os.path.join(out, "plot.dat")
    with open(data, "w") as f:
        for rows in panels:
            for label, ratios in rows:
                f.write(f'"{label}" ' + " ".join(ratios) + "\n")
            f.write("\n\n")
    # Powers of two that hold every bar, with 1 (as haproxy) always inside.
    low = 2 ** math.floor(math.log2(min(ratios_seen + [1.0]) / 1.2))
    high = 2 ** math.ceil(math.log2(max(ratios_seen + [1.0]) * 1.2))
    titles = (
        "Higher is better: ratio to haproxy (portmap-N: to haproxy-N)",
        "Lower is better: ratio to haproxy (portmap-N: to haproxy-N)",
    )
    script = [
        "set terminal pngcairo size 1100,720 font 'sans,10'",
        f"set output '{png}'",
        "set datafile missing 'NaN'",
        "set style data histograms",
        "set style histogram clustered gap 1",
        "set style fill solid 0.85 border -1",
        "set logscale y 2",
        f"set yrange [{low}:{high}]",
        "set grid ytics",
        "set key outside right top",
        "set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc 'black' front",
        "set multiplot layout 2,1 title "
        f"\"Relay benchmark on {setting['cores']} cores (haproxy at its default of a thread per core = 1)\"",
    ]
    for index, (rows, title) in enumerate(zip(panels, titles)):
        if not rows:
            continue
        script += [
            f"set title '{title}'",
            "plot "
            + ", ".join(f"'{data}' index {index} using {i + 2}:xtic(1) title '{leg}'" for i, leg in enumerate(legs)),
        ]
    script.append("unset multiplot")
    gp = os.path.join(out, "plot.gp")
    with open(gp, "w") as f:
        f.write("\n".join(script) + "\n")
    subprocess.run(["gnuplot", gp], check=True, timeout=60)


def _first_memory(table):
    # The smallest count is the one every relay was measured at: socat's
    # process per connection keeps it from the larger ones.
    return next(m for m in table.metrics if m.key.startswith("mem"))
