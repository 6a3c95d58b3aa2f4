#!/usr/bin/env python3
"""Prints the table of run_fio_bench.sh from its results folder: per job
and volume the median over the rounds of the figure, the median latency,
the CPU per operation of the client (the fio process) and of the
cluster's process, the RPCs per operation and the ratio to the raw
loopback baseline of the same round; then the goals' ratios.

  fio_table.py RESULTS_DIR

The folder holds, per round N: rN.loopback (api_bench --loopback), per
volume V (and "psync", a local file) and job J: rN.V.J.json (fio),
rN.V.J.metrics.before and .after (the library's Prometheus page, written by
the engine at the job's start and end) with .cpu beside each (the CPU of
fio and of the cluster at those points), and rN.V.small (api_bench's small
files).
"""
import json
import os
import re
import statistics
import sys

VOLUMES = ["replicated", "coded", "psync"]
JOBS = [  # name, fio direction, sequential
    ("seq-write", "write", True),
    ("seq-overwrite", "write", True),
    ("seq-read", "read", True),
    ("randread-qd1", "read", False),
    ("randread-qd16", "read", False),
    ("randwrite-qd1", "write", False),
]
SMALL = [("create", "small: create+write 4K+close"),
         ("read", "small: open+read 4K+close"),
         ("unlink", "small: unlink")]
RPC_METRIC = "varnelo_rpc_client_rpc_sent"
# A 2+1 write sends its data and half as much again in parity.
CODED_WRITE_BYTES = 1.5


def key_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                key, value = line.strip().split("=", 1)
                try:
                    values[key] = float(value)
                except ValueError:
                    values[key] = value
    return values


def metric_sum(path, name):
    """The sum of a metric's samples on a Prometheus text page: the value
    after the labels (the status page puts a blank before them); a
    timestamp after the value is not read."""
    if not os.path.exists(path):
        return None
    total = 0.0
    sample = re.compile(re.escape(name) + r'\s*(?:\{(?:[^"}]|"(?:[^"\\]|\\.)*")*\})?\s+(\S+)')
    with open(path, errors="replace") as f:
        for line in f:
            match = sample.match(line)
            if match:
                total += float(match.group(1))
    return total


def job_cpu_us(prefix, job):
    """The CPU of the client and of the cluster from the job's start to its
    end: the engine's points (the fio process's start and the adapter's
    outside), else fio's own figure for the job's process (psync) and no
    cluster."""
    before, after = prefix + ".metrics.before.cpu", prefix + ".metrics.after.cpu"
    if os.path.exists(before) and os.path.exists(after):
        before, after = key_values(before), key_values(after)
        return (after["client_cpu_us"] - before["client_cpu_us"],
                after["cluster_cpu_us"] - before["cluster_cpu_us"])
    if os.path.basename(prefix).split(".")[1] != "psync":
        # fio's figure is the job's thread alone, not the library's.
        raise ValueError("the engine wrote no CPU points")
    return (job["usr_cpu"] + job["sys_cpu"]) / 100.0 * job["job_runtime"] * 1e3, None


def fio_row(prefix, direction, sequential, baseline):
    with open(prefix + ".json") as f:
        text = f.read()
    # fio may print notes before the JSON document.
    document = json.loads(text[text.index("{"):])
    job = document["jobs"][0]
    side = job[direction]
    ops = side["total_ios"] or 1
    client_us, cluster_us = job_cpu_us(prefix, job)
    row = {
        "mib_s": side["bw"] / 1024.0,
        "iops": side["iops"],
        "p50_us": side.get("lat_ns", {}).get("percentile", {}).get("50.000000", 0) / 1e3,
        "client_us": client_us / ops,
        "cluster_us": cluster_us / ops if cluster_us is not None else None,
        "error": job.get("error", 0),
    }
    before = metric_sum(prefix + ".metrics.before", RPC_METRIC)
    after = metric_sum(prefix + ".metrics.after", RPC_METRIC)
    if before is not None and after is not None and ops:
        row["rpcs"] = (after - before) / ops
    if sequential:
        row["raw"] = row["mib_s"] / baseline["stream_mib_s"]
    elif job["job options"].get("iodepth", "1") == "1":
        row["raw"] = row["p50_us"] / baseline["round_trip_4k_us"]
    else:
        # Requests overlap: the time per request, not its latency.
        row["raw"] = 1e6 / row["iops"] / baseline["round_trip_4k_us"] if row["iops"] else 0
    return row


def small_rows(path, baseline):
    values = key_values(path)
    rows = {}
    for key, _ in SMALL:
        ms = values[f"small-{key}_ms"]
        rows[key] = {
            "files_s": 1000.0 / ms if ms else 0,
            "ms": ms,
            "client_us": values[f"small-{key}_client_cpu_us"],
            "cluster_us": values[f"small-{key}_cluster_cpu_us"],
            "rpcs": values[f"small-{key}_rpcs"],
            "raw": ms * 1000.0 / baseline["round_trip_4k_us"],
        }
    # call-N-NAME_rpcs: the RPCs of the N-th call of a file's life;
    # call-N-NAME_sent: the same by name ("StorageService::read 1, ...").
    rows["calls"] = {key: value for key, value in values.items()
                     if key.startswith("call-") and key.endswith("_rpcs")}
    rows["sent"] = {key: value for key, value in values.items()
                    if key.startswith("call-") and key.endswith("_sent")}
    return rows


def median_row(rows):
    keys = set().union(*(row.keys() for row in rows))
    values = {key: [row[key] for row in rows if row.get(key) is not None] for key in keys}
    return {key: statistics.median(v) for key, v in values.items() if v}


def text(value, fmt):
    return format(value, fmt) if value is not None else "-"


def main():
    results = sys.argv[1]
    rounds = sorted({int(m.group(1)) for name in os.listdir(results)
                     for m in [re.match(r"r(\d+)\.loopback$", name)] if m})
    baselines = {r: key_values(os.path.join(results, f"r{r}.loopback")) for r in rounds}
    table = {}  # (volume, job) -> median row
    calls = {}  # volume -> the RPCs of each small-file call
    sent = {}  # volume -> the same by name, from one round
    errors = []
    for volume in VOLUMES:
        for name, direction, sequential in JOBS:
            rows = []
            for r in rounds:
                prefix = os.path.join(results, f"r{r}.{volume}.{name}")
                if os.path.exists(prefix + ".json"):
                    try:
                        row = fio_row(prefix, direction, sequential, baselines[r])
                    except (ValueError, KeyError) as e:
                        errors.append(f"round {r} {volume} {name}: no result ({e})")
                        continue
                    if row["error"]:
                        errors.append(f"round {r} {volume} {name}: error {row['error']}")
                    rows.append(row)
            if rows:
                table[(volume, name)] = median_row(rows)
        small = []
        for r in rounds:
            path = os.path.join(results, f"r{r}.{volume}.small")
            if os.path.exists(path):
                try:
                    small.append(small_rows(path, baselines[r]))
                except KeyError as e:
                    errors.append(f"round {r} {volume} small files: no result ({e})")
        for key, _ in SMALL:
            if small:
                table[(volume, "small-" + key)] = median_row([s[key] for s in small])
        if small:
            calls[volume] = median_row([s["calls"] for s in small])
            # Names are no figures: those of the first round stand.
            sent[volume] = small[0]["sent"]

    stream = statistics.median(b["stream_mib_s"] for b in baselines.values())
    round_trip = statistics.median(b["round_trip_4k_us"] for b in baselines.values())
    machine = os.path.join(results, "machine")
    if os.path.exists(machine):
        with open(machine) as f:
            print("machine: " + "; ".join(line.strip() for line in f))
    print(f"median of {len(rounds)} rounds; raw loopback TCP: one stream {stream:.0f} MiB/s, "
          f"one 4 KiB round trip {round_trip:.1f} us (medians)")
    print("CPU per operation in us, from the job's start to its end (client: the fio "
          "process, every thread; cluster: its process); vs raw: MiB/s / one raw stream (sequential), median latency / one raw "
          "round trip (random at depth 1), time per request / one raw round trip (depth 16), "
          "time per file / one raw round trip (small files)")
    header = (f"{'job':<30} {'volume':<10} {'figure':>14} {'p50 us':>9} {'client us':>10} "
              f"{'cluster us':>10} {'RPCs/op':>8} {'vs raw':>8}")
    print(header)
    print("-" * len(header))
    for name, _, sequential in JOBS:
        for volume in VOLUMES:
            row = table.get((volume, name))
            if row is None:
                continue
            figure = f"{row['mib_s']:.0f} MiB/s" if sequential else f"{row['iops']:.0f} IOPS"
            ratio = f"{row['raw']:.0%}" if sequential else f"{row['raw']:.1f}x"
            print(f"{name:<30} {volume:<10} {figure:>14} {row['p50_us']:>9.0f} "
                  f"{row['client_us']:>10.1f} {text(row.get('cluster_us'), '.1f'):>10} "
                  f"{text(row.get('rpcs'), '.2f'):>8} {ratio:>8}")
    for key, label in SMALL:
        for volume in ("replicated", "coded"):
            row = table.get((volume, "small-" + key))
            if row is None:
                continue
            print(f"{label:<30} {volume:<10} {row['files_s']:>8.0f} fil/s {row['ms'] * 1e3:>9.0f} "
                  f"{row['client_us']:>10.1f} {row['cluster_us']:>10.1f} {row['rpcs']:>8.2f} "
                  f"{row['raw']:>7.1f}x")
    print("(small files: api_bench through the C interface, time per file in the p50 column)")
    for volume, per_call in calls.items():
        ordered = sorted(per_call.items(), key=lambda item: int(item[0].split("-")[1]))
        print(f"small-file RPCs per call, {volume}: " +
              ", ".join(f"{key.split('-', 2)[2][:-len('_rpcs')].replace('_', ' ')} {rpcs:.2f}"
                        for key, rpcs in ordered))
    for volume, per_call in sent.items():
        ordered = sorted(per_call.items(), key=lambda item: int(item[0].split("-")[1]))
        for key, names in ordered:
            call = key.split("-", 2)[2][:-len("_sent")].replace("_", " ")
            print(f"  {volume}, {call}: {names}")

    def get(volume, name, key):
        row = table.get((volume, name))
        return row.get(key) if row else None

    def goal(label, value, ok, target):
        if value is None:
            print(f"  {label}: not measured")
        else:
            print(f"  {label}: {value} (goal {target}): {'met' if ok else 'MISSED'}")

    print("goals:")
    for name in ("seq-write", "seq-read"):
        ratio = get("replicated", name, "raw")
        goal(f"{name} replicated=3, of one raw stream", text(ratio, ".0%"),
             ratio is not None and ratio >= 0.6, ">= 60%")
        ratio = get("coded", name, "raw")
        if ratio is not None and name == "seq-write":
            ratio *= CODED_WRITE_BYTES
        goal(f"{name} rs=2+1, of one raw stream" +
             (" (with parity, x1.5)" if name == "seq-write" else ""), text(ratio, ".0%"),
             ratio is not None and ratio >= 0.6, ">= 60%")
    for volume in ("replicated", "coded"):
        ratio = get(volume, "randread-qd1", "raw")
        goal(f"randread-qd1 {volume}: median / raw round trip", text(ratio, ".1f") + "x",
             ratio is not None and ratio <= 3, "<= 3x")
        client = get(volume, "randread-qd1", "client_us")
        ratio = client / round_trip if client is not None else None
        goal(f"randread-qd1 {volume}: client CPU per read / raw round trip",
             text(ratio, ".1f") + "x", ratio is not None and ratio <= 1.5, "<= 1.5x")
    coded, replicated = get("coded", "randwrite-qd1", "iops"), get("replicated", "randwrite-qd1",
                                                                   "iops")
    ratio = coded / replicated if coded is not None and replicated else None
    goal("randwrite-qd1 rs=2+1 / replicated=3", text(ratio, ".2f") + "x",
         ratio is not None and ratio >= 0.5, ">= 0.5x")
    overwrite, first = get("coded", "seq-overwrite", "mib_s"), get("coded", "seq-write", "mib_s")
    ratio = overwrite / first if overwrite is not None and first else None
    goal("seq-overwrite rs=2+1 / its first write", text(ratio, ".2f") + "x",
         ratio is not None and ratio >= 0.8, ">= 0.8x")
    for key, limit in (("create", 3), ("read", 2), ("unlink", 2)):
        for volume in ("replicated", "coded"):
            rpcs = get(volume, "small-" + key, "rpcs")
            goal(f"small {key} {volume}: RPCs per file", text(rpcs, ".2f"),
                 rpcs is not None and rpcs <= limit, f"<= {limit}")
    print("  8 threads / 1 thread on cached reads: measured by api_bench (make bench), "
          "on 8 cores")
    failures = os.path.join(results, "failures")
    if os.path.exists(failures):
        with open(failures) as f:
            errors += [line.strip() for line in f]
    for error in errors:
        print("ERROR " + error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
