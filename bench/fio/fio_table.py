#!/usr/bin/env python3
"""Prints the table of run_fio_bench.sh from fio's JSON results, with the
goals' ratios against the raw loopback baselines of the same run.

  fio_table.py RESULTS_DIR
"""
import json
import os
import sys

JOBS = [  # name, direction
    ("seq-write", "write"),
    ("seq-read", "read"),
    ("randread-qd1", "read"),
    ("randread-qd16", "read"),
    ("randwrite-qd1", "write"),
    ("randwrite-qd16", "write"),
    ("small-create", "write"),
    ("small-read", "read"),
]


def figures(path, direction):
    with open(path) as f:
        text = f.read()
    # fio may print notes before the JSON document.
    job = json.loads(text[text.index("{"):])["jobs"][0][direction]
    percentiles = job.get("lat_ns", {}).get("percentile", {})
    return {
        "mib_s": job["bw"] / 1024.0,
        "iops": job["iops"],
        "p50_us": percentiles.get("50.000000", 0) / 1000.0,
    }


def main():
    results = sys.argv[1]
    baseline = {}
    with open(os.path.join(results, "loopback")) as f:
        for line in f:
            key, value = line.strip().split("=")
            baseline[key] = float(value)
    stream = baseline["stream_mib_s"]
    round_trip = baseline["round_trip_4k_us"]
    rows = {}
    print(f"raw loopback TCP: one stream {stream:.0f} MiB/s, "
          f"round trip of 4 KiB {round_trip:.1f} us (median)")
    print(f"{'job':<16} {'engine':<8} {'MiB/s':>9} {'IOPS':>10} {'p50 us':>9}  (total latency)")
    for name, direction in JOBS:
        for engine in ("varnelo", "psync"):
            path = os.path.join(results, f"{name}.{engine}.json")
            if not os.path.exists(path):
                continue
            row = figures(path, direction)
            rows[(name, engine)] = row
            print(f"{name:<16} {engine:<8} {row['mib_s']:>9.1f} {row['iops']:>10.0f} "
                  f"{row['p50_us']:>9.1f}")

    def verdict(ok):
        return "met" if ok else "MISSED"

    print("goals:")
    for name in ("seq-write", "seq-read"):
        if (name, "varnelo") in rows:
            ratio = rows[(name, "varnelo")]["mib_s"] / stream
            print(f"  {name}: {ratio:.0%} of one raw loopback stream (goal >= 60%): "
                  f"{verdict(ratio >= 0.6)}")
    if ("randread-qd1", "varnelo") in rows:
        ratio = rows[("randread-qd1", "varnelo")]["p50_us"] / round_trip
        print(f"  randread-qd1: median {ratio:.1f}x one raw round trip (goal <= 2x): "
              f"{verdict(ratio <= 2)}")
    if ("randread-qd16", "varnelo") in rows and ("randread-qd1", "varnelo") in rows:
        ratio = rows[("randread-qd16", "varnelo")]["iops"] / rows[("randread-qd1", "varnelo")]["iops"]
        print(f"  randread-qd16: {ratio:.1f}x the IOPS of depth 1 (goal >= 4x): "
              f"{verdict(ratio >= 4)}")
    print("  small files: the RPCs per file are counted by bench/api_bench")


if __name__ == "__main__":
    main()
