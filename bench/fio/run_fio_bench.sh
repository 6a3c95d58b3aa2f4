#!/bin/bash
# The fio jobs of `make bench-fio`, in one go: builds the engine against the
# source of the installed fio, starts the test cluster in the layout of
# `make demo` (each service on an endpoint of its own; the volumes
# "replicated", replicated=3, and "coded", rs=2+1), and runs each job
# through the engine on both volumes, beside the same job with the psync
# engine on a local file and beside a raw loopback TCP stream and round
# trip measured in the same run. The rounds interleave the volumes and the
# baselines; the table gives the median of the rounds, per job the figure,
# the CPU per operation of the client (the fio process) and of the
# cluster's process, the RPCs per operation (the library's status page)
# and the ratio to raw loopback, then the goals' ratios. The small files
# are measured through the C interface by api_bench (fio has no unlink
# job), against the same cluster.
#   run_fio_bench.sh BUILD_DIR [ROUNDS] [SECONDS_PER_RANDOM_JOB]
# The cluster, fio and the baselines run on the cores of VARNELO_BENCH_CPUS
# (default 0-3; empty: not pinned). The results stay in
# BUILD_DIR/bench-fio/results.
set -euo pipefail
build=$(cd "$1" && pwd)
rounds="${2:-3}"
seconds="${3:-5}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/bench/fio/bench_cluster.sh"
prepare_fio_bench "$source_dir" "$build"

run=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-fio.XXXXXX")
cleanup() {
  stop_bench_cluster
  # The last run's results stay for a closer look.
  rm -rf "$work/results"
  cp -r "$run/results" "$work/results" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/cluster" "$run/local" "$run/results"
results="$run/results"
{
  echo "cores=${VARNELO_BENCH_CPUS-0-3} of $(nproc)"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$results/machine"
start_bench_cluster "$build" "$run/cluster" "${pin[@]}"
export VARNELO_FIO_REGISTRY="$registry"

# job OUT FILE FIO_OPTIONS...: one job through the engine on FILE (a path
# of a volume, synchronous or, with --varnelo_async=1, asynchronous), its
# JSON in OUT.json, and the status page and the CPU of fio and of the
# cluster at the job's start and end in OUT.metrics.*.
job() {
  local out="$1" file="$2"
  shift 2
  # Total latencies: a request the synchronous engine completes as it
  # queues it has no completion latency of its own.
  VARNELO_FIO_METRICS="$out.metrics" VARNELO_FIO_CLUSTER_PID="$cluster_pid" "${pin[@]}" \
    fio --output-format=json --output="$out.json" --name=job --lat_percentiles=1 \
    --ioengine=external:"$engine" --filename="$file" "$@" >/dev/null ||
    echo "$(basename "$out"): fio exited with $?" >>"$results/failures"
}

# psync_job OUT FILE FIO_OPTIONS...: the same job with psync on a local file
# (fio's own figure for the CPU of the job's process).
psync_job() {
  local out="$1" file="$2"
  shift 2
  local options=()
  for option in "$@"; do
    [[ "$option" == --varnelo_async=* ]] || options+=("$option")
  done
  "${pin[@]}" fio --output-format=json --output="$out.json" --name=job \
    --lat_percentiles=1 --ioengine=psync --filename="$file" "${options[@]}" >/dev/null ||
    echo "$(basename "$out"): fio exited with $?" >>"$results/failures"
}

# The jobs of one volume (or of psync, without the depth of 16 it does not
# have) in one round; each round writes a file of its own, so that the
# first write is one.
#   jobs_of_round RUNNER OUT_PREFIX FILE
jobs_of_round() {
  local runner="$1" out="$2" file="$3"
  local seq=(--bs=1m --size=256m --end_fsync=1)
  local timed=(--bs=4k --size=256m --time_based --runtime="$seconds")
  "$runner" "$out.seq-write" "$file" --rw=write "${seq[@]}"
  "$runner" "$out.seq-overwrite" "$file" --rw=write "${seq[@]}"
  "$runner" "$out.seq-read" "$file" --rw=read --bs=1m --size=256m
  "$runner" "$out.randread-qd1" "$file" --rw=randread --iodepth=1 "${timed[@]}"
  if [[ "$runner" != psync_job ]]; then
    "$runner" "$out.randread-qd16" "$file" --rw=randread --iodepth=16 --varnelo_async=1 \
      "${timed[@]}"
  fi
  "$runner" "$out.randwrite-qd1" "$file" --rw=randwrite --iodepth=1 "${timed[@]}" --unlink=1
}

for round in $(seq "$rounds"); do
  "${pin[@]}" "$build/bench/api_bench/api_bench" --loopback >"$results/r$round.loopback"
  for volume in replicated coded; do
    jobs_of_round job "$results/r$round.$volume" "/$volume/seq.$round"
    "${pin[@]}" "$build/bench/api_bench/api_bench" --registry="$registry" --volume="$volume" \
      --files=200 --cluster-pid="$cluster_pid" >"$results/r$round.$volume.small" ||
      echo "r$round.$volume.small: api_bench exited with $?" >>"$results/failures"
  done
  jobs_of_round psync_job "$results/r$round.psync" "$run/local/seq.$round"
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine"

python3 "$source_dir/bench/fio/fio_table.py" "$results"
