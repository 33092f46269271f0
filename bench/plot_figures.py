#!/usr/bin/python3
"""Draws the side-by-side figures from proxybench's own output (--json):
small-GET requests per second and CPU per request against connections, 1 MiB
and tunnel throughput with CPU per GB, and memory per idle connection and
tunnel, for every target of the run (direct, the peers, ours). Several JSON
files of the same set-up give medians.

    bench/plot_figures.py bench/figures/proxybench.json [more.json ...] [--out bench/figures]

Needs Debian's python3-matplotlib (bash scripts/install-deps --plots)."""
import argparse
import json
import os
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

OURS = "ours"
DIRECT = "direct"
# One colour per target, ours the strongest; direct is the grey baseline.
COLOURS = {DIRECT: "#9e9e9e", OURS: "#d62728", "squid": "#1f77b4", "tinyproxy": "#2ca02c",
           "apache": "#9467bd", "nginxrp": "#8c564b", "ats": "#ff7f0e"}
LABELS = {DIRECT: "direct", OURS: "ours", "squid": "squid", "tinyproxy": "tinyproxy",
          "apache": "apache mod_proxy", "nginxrp": "nginx reverse proxy\n(forwards only)", "ats": "Traffic Server"}


def load(paths):
    """{(scenario, target, key): [metrics of each round]}, the targets in run order, and the runs."""
    cells, order, runs = {}, [], []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        runs.append(run)
        for target in run["targets"]:
            if target["name"] not in order:
                order.append(target["name"])
        for result in run["results"]:
            params = result["params"]
            key = params.get("conns", params.get("tunnels"))
            cells.setdefault((result["scenario"], result["target"], key), []).append(result["metrics"])
    return cells, order, runs


def median(cells, scenario, target, key, metric):
    values = [m[metric] for m in cells.get((scenario, target, key), []) if m.get(metric) is not None]
    return statistics.median(values) if values else None


def memory_per_conn(cells, scenario, target, level):
    values = []
    for m in cells.get((scenario, target, None), []):
        for entry in m.get("levels", []):
            if entry["level"] == level and entry.get("failed", 0) == 0 and entry.get("rss_kib_per_conn") is not None:
                values.append(entry["rss_kib_per_conn"])
    return statistics.median(values) if values else None


def colour(name):
    return COLOURS.get(name, "#17becf")


def label(name):
    return LABELS.get(name, name)


def subtitle(runs):
    first = runs[0]
    layout = first["layout"]
    rounds = sum(run["params"]["repeat"] for run in runs)
    return ("proxybench %s, %d CPUs: proxy on cores %s, origin %s, load %s; %s"
            % (first["started"][:10], first["host"]["ncpu_available"], layout["proxy"], layout["origin"],
               layout["load"], "1 round" if rounds == 1 else "median of %d rounds" % rounds))


def annotate(ax, bars, values, fmt):
    for bar, value in zip(bars, values):
        if value is not None:
            ax.annotate(fmt.format(value), (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                        ha="center", va="bottom", fontsize=7, xytext=(0, 1), textcoords="offset points")


def grouped_bars(ax, groups, targets, value_of, fmt, log=False):
    """Bars per group (x) and target (colour); a missing value leaves a gap."""
    width = 0.8 / len(targets)
    for index, target in enumerate(targets):
        values = [value_of(target, group) for group in groups]
        xs = [g + (index - (len(targets) - 1) / 2) * width for g in range(len(groups))]
        bars = ax.bar(xs, [v if v is not None else 0 for v in values], width, color=colour(target),
                      label=label(target), edgecolor="white", linewidth=0.5)
        annotate(ax, bars, values, fmt)
    if log:
        ax.set_yscale("log")
    ax.grid(axis="y", alpha=0.3)
    ax.set_axisbelow(True)


def readable_log_axis(ax, ticks):
    """Plain numbers at the given ticks that fall within the data, none of matplotlib's 10^n."""
    ax.set_yscale("log")
    low, high = ax.get_ylim()
    ax.yaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_yticks([v for v in ticks if low <= v <= high], ["{:,.0f}".format(v) for v in ticks if low <= v <= high])


def small_gets(cells, order, runs, out):
    conns = runs[0]["params"]["conns"]
    fig, (rate, cpu) = plt.subplots(1, 2, figsize=(12, 4.8))
    for target in order:
        rps = [median(cells, "get", target, c, "rps") for c in conns]
        if any(v is not None for v in rps):
            rate.plot(conns, rps, marker="o", color=colour(target), label=label(target),
                      linewidth=3 if target == OURS else 1.5, linestyle="--" if target == DIRECT else "-")
        per_k = [median(cells, "get", target, c, "proxy_cpu_ms_per_1k") for c in conns]
        if target != DIRECT and any(v is not None for v in per_k):
            cpu.plot(conns, per_k, marker="o", color=colour(target), label=label(target),
                     linewidth=3 if target == OURS else 1.5)
    for ax in (rate, cpu):
        ax.set_xscale("log", base=4)
        ax.set_xticks(conns, [str(c) for c in conns])
        ax.set_xlabel("keep-alive connections")
        ax.grid(alpha=0.3)
    rate.set_yscale("log")
    readable_log_axis(rate, [1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000])
    readable_log_axis(cpu, [10, 20, 30, 50, 100, 200, 300, 500, 1000])
    for target, ax, metric in ((OURS, rate, "rps"), (OURS, cpu, "proxy_cpu_ms_per_1k")):
        for c in conns:
            value = median(cells, "get", target, c, metric)
            if value is not None:
                ax.annotate("{:,.0f}".format(value), (c, value), fontsize=7, color=colour(target),
                            xytext=(4, -10), textcoords="offset points")
    rate.set_ylabel("requests per second (log)")
    rate.set_title("Forwarded GET of 100 bytes: throughput")
    cpu.set_ylabel("proxy CPU ms per 1,000 requests (log)")
    cpu.set_title("Proxy CPU per request (lower is better)")
    finish(fig, runs, os.path.join(out, "small_gets.png"))


def throughput(cells, order, runs, out):
    parallel = runs[0]["params"]["parallel"]
    c1m = runs[0]["params"]["conns_1m"]
    groups = [("get1m", c1m, "GET 1 MiB,\n%d connections" % c1m), ("tunnel", 1, "1 tunnel"),
              ("tunnel", parallel, "%d tunnels" % parallel)]
    targets = [t for t in order if any(median(cells, s, t, k, "mb_s") is not None for s, k, _ in groups)]
    fig, (rate, cpu) = plt.subplots(1, 2, figsize=(13, 4.8))
    grouped_bars(rate, range(len(groups)), targets,
                 lambda t, g: median(cells, groups[g][0], t, groups[g][1], "mb_s"), "{:,.0f}")
    rate.set_xticks(range(len(groups)), [g[2] for g in groups])
    rate.set_ylabel("MB/s (10^6 bytes)")
    rate.set_title("Throughput (tunnels: curl -p download; nginx reverse proxy cannot tunnel)")
    proxies = [t for t in targets if t != DIRECT]
    grouped_bars(cpu, range(len(groups)), proxies,
                 lambda t, g: median(cells, groups[g][0], t, groups[g][1], "proxy_cpu_s_per_gb"), "{:.2f}")
    cpu.set_xticks(range(len(groups)), [g[2] for g in groups])
    cpu.set_ylabel("proxy CPU seconds per GB")
    cpu.set_title("Proxy CPU per GB carried (lower is better)")
    finish(fig, runs, os.path.join(out, "throughput.png"))


def memory(cells, order, runs, out):
    level = max(runs[0]["params"]["mem_levels"])
    groups = [("memidle", "idle connection,\nnothing sent"), ("memused", "idle connection\nafter one GET"),
              ("memtun", "idle tunnel")]
    targets = [t for t in order if any(memory_per_conn(cells, s, t, level) is not None for s, _ in groups)]
    fig, ax = plt.subplots(figsize=(11, 4.8))
    grouped_bars(ax, range(len(groups)), targets,
                 lambda t, g: memory_per_conn(cells, groups[g][0], t, level), "{:.1f}", log=True)
    ax.set_xticks(range(len(groups)), [g[1] for g in groups])
    ax.set_ylabel("KiB of RSS per connection (log)")
    ax.set_title("Memory per connection at %s held open (lower is better)\ndirect: the origin nginx itself; "
                 "a gap: the target closes such connections (tinyproxy) or cannot tunnel" % format(level, ","),
                 fontsize=10)
    ax.set_ylim(top=ax.get_ylim()[1] * 1.6)  # room for the labels of the tallest bars
    finish(fig, runs, os.path.join(out, "memory.png"))


def finish(fig, runs, path):
    """One legend for the figure, below the plots, so that it hides no bar or line."""
    handles, labels = {}, {}
    for ax in fig.axes:
        for handle, text in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(text, handle)
    fig.suptitle(subtitle(runs), fontsize=9, y=0.995)
    fig.tight_layout(rect=(0, 0.09, 1, 1))
    fig.legend(list(handles.values()), [t.replace("\n", " ") for t in handles], loc="lower center",
               ncol=len(handles), fontsize=8, frameon=False)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json", nargs="+")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "figures"))
    args = parser.parse_args()
    cells, order, runs = load(args.json)
    os.makedirs(args.out, exist_ok=True)
    small_gets(cells, order, runs, args.out)
    throughput(cells, order, runs, args.out)
    memory(cells, order, runs, args.out)


main()
