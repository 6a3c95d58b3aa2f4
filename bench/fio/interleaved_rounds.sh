#!/bin/bash
# One fio job through the engine, alternating between two copies of
# libvarnelo.so against one cluster, so that both see the same machine
# load: round after round the baseline's library (the directory BASE_LIB,
# a copy of an earlier BUILD_DIR/src/libvarnelo.so*) and the library of
# BUILD_DIR, the two taking turns at going first. Prints per run the MiB/s
# and the CPU per MiB (ms) of the client (the fio process) and of the
# cluster's process, then the medians of each side.
#   interleaved_rounds.sh BUILD_DIR BASE_LIB VOLUME ROUNDS read|write|randread
# read: each round reads one 256 MiB file written once before the rounds;
# write: each round writes a file of its own (with a final fsync);
# randread: each round reads 4 KiB at random places of that one file, one
# request at a time (the randread-qd1 job of run_fio_bench.sh), for
# RANDREAD_SECONDS (default 5), and the figures per run are the IOPS, the
# CPU per read (us) of client and cluster and the median latency (us).
# The cores: VARNELO_BENCH_CPUS as for run_fio_bench.sh.
set -euo pipefail
build=$(cd "$1" && pwd)
base_lib=$(cd "$2" && pwd)
volume="$3"
rounds="$4"
mode="$5"
seconds="${RANDREAD_SECONDS:-5}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/bench/fio/bench_cluster.sh"
prepare_fio_bench "$source_dir" "$build"
run=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-interleaved.XXXXXX")
trap 'stop_bench_cluster; rm -rf "$run"' EXIT
start_bench_cluster "$build" "$run/cluster" "${pin[@]}"
export VARNELO_FIO_REGISTRY="$registry"

# one SIDE FILE FIO_OPTIONS...: SIDE "base" runs on BASE_LIB (the engine's
# run path yields to the library path), "new" on the build's own library.
one() {
  local side="$1" file="$2"
  shift 2
  local library_path=""
  [[ "$side" == base ]] && library_path="$base_lib"
  LD_LIBRARY_PATH="$library_path" VARNELO_FIO_METRICS="$run/job.metrics" \
    VARNELO_FIO_CLUSTER_PID="$cluster_pid" "${pin[@]}" \
    fio --output-format=json --output="$run/job.json" --name=job --lat_percentiles=1 \
    --ioengine=external:"$engine" --filename="$file" --size=256m --bs=1m "$@" \
    >/dev/null
  python3 - "$run/job" "$side" "$mode" >>"$run/runs" <<'PY'
import json, sys
prefix, side, mode = sys.argv[1], sys.argv[2], sys.argv[3]
job = json.load(open(prefix + ".json"))["jobs"][0]
def cpu(path):
    return {k: int(v) for k, v in (l.strip().split("=") for l in open(path))}
before, after = cpu(prefix + ".metrics.before.cpu"), cpu(prefix + ".metrics.after.cpu")
part = job["read"] if job["read"]["io_bytes"] else job["write"]
used = [after[k] - before[k] for k in ("client_cpu_us", "cluster_cpu_us")]
if mode == "randread" and part["total_ios"]:
    p50 = part["lat_ns"]["percentile"]["50.000000"] / 1e3
    print(side, round(part["iops"]),
          " ".join(f"{u / part['total_ios']:.1f}" for u in used), f"{p50:.1f}")
else:
    mib = part["io_bytes"] / 2**20
    print(side, round(part["bw_bytes"] / 2**20),
          " ".join(f"{u / mib / 1000:.2f}" for u in used))
PY
}

if [[ "$mode" == read || "$mode" == randread ]]; then
  one new "/$volume/interleaved" --rw=write --end_fsync=1
  : >"$run/runs"
fi
# The sides take turns at going first, so that neither always runs on
# what the other left behind.
for round in $(seq "$rounds"); do
  order="base new"
  ((round % 2 == 0)) && order="new base"
  for side in $order; do
    if [[ "$mode" == read ]]; then
      one "$side" "/$volume/interleaved" --rw=read
    elif [[ "$mode" == randread ]]; then
      one "$side" "/$volume/interleaved" --rw=randread --bs=4k --iodepth=1 \
        --time_based --runtime="$seconds"
    else
      one "$side" "/$volume/interleaved.$side.$round" --rw=write --end_fsync=1
    fi
  done
done
if [[ "$mode" == randread ]]; then
  echo "side IOPS client_us_per_read cluster_us_per_read p50_us"
else
  echo "side MiB/s client_ms_per_MiB cluster_ms_per_MiB"
fi
cat "$run/runs"
python3 - "$run/runs" "$mode" <<'PY'
import statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
for side in ("base", "new"):
    mine = [r for r in runs if r[0] == side]
    med = lambda i: statistics.median(float(r[i]) for r in mine)
    if sys.argv[2] == "randread":
        print(f"median {side}: {med(1):.0f} IOPS, client {med(2):.1f} us/read, "
              f"cluster {med(3):.1f} us/read, p50 {med(4):.1f} us")
    else:
        print(f"median {side}: {med(1):.0f} MiB/s, client {med(2):.2f} ms/MiB, "
              f"cluster {med(3):.2f} ms/MiB")
# The load drifts between rounds more than the sides differ: the median of
# the differences within each round tells them apart better.
rounds = [dict((r[0], r) for r in runs[i:i + 2]) for i in range(0, len(runs), 2)]
diff = lambda i: statistics.median(float(r["new"][i]) - float(r["base"][i])
                                   for r in rounds if len(r) == 2)
names = (["IOPS", "client", "cluster", "p50"] if sys.argv[2] == "randread"
         else ["MiB/s", "client", "cluster"])
print("median of new - base within a round: " +
      ", ".join(f"{name} {diff(i + 1):+.2f}" for i, name in enumerate(names)))
PY
