#!/bin/bash
# One fio job through the engine, alternating between two copies of
# libvarnelo.so against one cluster, so that both see the same machine
# load: round after round the baseline's library (the directory BASE_LIB,
# a copy of an earlier BUILD_DIR/src/libvarnelo.so*), then the library of
# BUILD_DIR. Prints per run the MiB/s and the CPU per MiB (ms) of the
# client (the fio process) and of the cluster's process, then the medians
# of each side.
#   interleaved_rounds.sh BUILD_DIR BASE_LIB VOLUME ROUNDS read|write
# read: each round reads one 256 MiB file written once before the rounds;
# write: each round writes a file of its own (with a final fsync). The
# cores: VARNELO_BENCH_CPUS as for run_fio_bench.sh.
set -euo pipefail
build=$(cd "$1" && pwd)
base_lib=$(cd "$2" && pwd)
volume="$3"
rounds="$4"
mode="$5"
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
    fio --output-format=json --output="$run/job.json" --name=job \
    --ioengine=external:"$engine" --filename="$file" --size=256m --bs=1m "$@" \
    >/dev/null
  python3 - "$run/job" "$side" >>"$run/runs" <<'PY'
import json, sys
prefix, side = sys.argv[1], sys.argv[2]
job = json.load(open(prefix + ".json"))["jobs"][0]
def cpu(path):
    return {k: int(v) for k, v in (l.strip().split("=") for l in open(path))}
before, after = cpu(prefix + ".metrics.before.cpu"), cpu(prefix + ".metrics.after.cpu")
part = job["read"] if job["read"]["io_bytes"] else job["write"]
mib = part["io_bytes"] / 2**20
print(side, round(part["bw_bytes"] / 2**20),
      " ".join(f"{(after[k] - before[k]) / mib / 1000:.2f}"
               for k in ("client_cpu_us", "cluster_cpu_us")))
PY
}

if [[ "$mode" == read ]]; then
  one new "/$volume/interleaved" --rw=write --end_fsync=1
  : >"$run/runs"
fi
for round in $(seq "$rounds"); do
  for side in base new; do
    if [[ "$mode" == read ]]; then
      one "$side" "/$volume/interleaved" --rw=read
    else
      one "$side" "/$volume/interleaved.$side.$round" --rw=write --end_fsync=1
    fi
  done
done
echo "side MiB/s client_ms_per_MiB cluster_ms_per_MiB"
cat "$run/runs"
python3 - "$run/runs" <<'PY'
import statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
for side in ("base", "new"):
    mine = [r for r in runs if r[0] == side]
    print(f"median {side}: {statistics.median(int(r[1]) for r in mine)} MiB/s, "
          f"client {statistics.median(float(r[2]) for r in mine):.2f} ms/MiB, "
          f"cluster {statistics.median(float(r[3]) for r in mine):.2f} ms/MiB")
PY
