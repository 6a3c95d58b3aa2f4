#!/bin/bash
# The fio jobs of `make bench-fio`, in one go: builds the engine against the
# source of the installed fio, starts a test cluster on loopback (registry,
# metadata service, one data service, the volume "bench"), and runs each job
# through the engine (synchronous, and asynchronous through varnelo_aio_*
# at depth 16), beside the same job with the psync engine on a local file
# and beside a raw loopback TCP stream and round trip measured in the same
# run. Prints the table with the goals' ratios.
#   run_fio_bench.sh BUILD_DIR [SECONDS_PER_RANDOM_JOB]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds="${2:-5}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work="$build/bench-fio"
mkdir -p "$work"

"$source_dir/bench/fio/fetch_fio_source.sh" "$work"
fio_source="$work/fio-source"
if [[ ! -f "$fio_source/config-host.h" ]]; then
  (cd "$fio_source" && ./configure >"$work/configure.log" 2>&1)
fi
library=$(dirname "$(find "$build/src" -maxdepth 1 -name 'libvarnelo.so*' | head -1)")
engine="$work/libvarnelo_fio.so"
cc -std=gnu11 -O2 -Wall -Wextra -Werror -Wno-unused-parameter -fPIC -shared -D_GNU_SOURCE \
  -include "$fio_source/config-host.h" -I"$fio_source" -I"$source_dir/include" \
  -o "$engine" "$source_dir/bench/fio/varnelo_fio_engine.c" \
  -L"$library" -lvarnelo -Wl,-rpath,"$library"

run=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-fio.XXXXXX")
cluster_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n "$cluster_pid" ]]; then
    kill "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/meta" "$run/data" "$run/local" "$run/results"
mkfifo "$run/control"
"$build/testing/cluster/varnelo_test_cluster" --registry \
  --metadata-service="$run/meta" --data-service=1:"$run/data" --volume=bench \
  --port-file="$run/ports" --control-stdin <"$run/control" >"$run/cluster.log" 2>&1 &
cluster_pid=$!
exec 3>"$run/control"
for _ in $(seq 400); do
  grep -q '^start_ms=' "$run/ports" 2>/dev/null && break
  sleep 0.05
done
# The registry's endpoint; the registry gives the client every other one.
registry=$(sed -n 's/^registry=//p' "$run/ports")
[[ -n "$registry" ]] || { cat "$run/cluster.log"; exit 1; }
export VARNELO_FIO_REGISTRY="$registry"

"$build/bench/api_bench/api_bench" --loopback >"$run/results/loopback"

# job NAME FILES FIO_OPTIONS...: the job through the engine on the volume's
# files named FILES (a filename_format), synchronous or, with
# varnelo_async=1 among the options, asynchronous; then with psync on local
# files of the same names.
job() {
  local name="$1" files="$2"
  shift 2
  # Total latencies: a request the synchronous engine completes as it
  # queues it has no completion latency of its own.
  fio --output-format=json --output="$run/results/$name.varnelo.json" --name="$name" \
    --lat_percentiles=1 --ioengine=external:"$engine" --filename_format="/bench/$files" "$@" >/dev/null
  local local_options=()
  for option in "$@"; do
    [[ "$option" == --varnelo_async=* ]] || local_options+=("$option")
  done
  fio --output-format=json --output="$run/results/$name.psync.json" --name="$name" \
    --lat_percentiles=1 --ioengine=psync --filename_format="$run/local/$files" "${local_options[@]}" >/dev/null
}

timed=(--time_based --runtime="$seconds" --size=256m)
job seq-write 'seq.$filenum' --rw=write --bs=1m --size=256m --end_fsync=1
job seq-read 'seq.$filenum' --rw=read --bs=1m --size=256m
job randread-qd1 'seq.$filenum' --rw=randread --bs=4k --iodepth=1 "${timed[@]}"
job randread-qd16 'seq.$filenum' --rw=randread --bs=4k --iodepth=16 --varnelo_async=1 \
  "${timed[@]}"
job randwrite-qd1 'seq.$filenum' --rw=randwrite --bs=4k --iodepth=1 "${timed[@]}"
job randwrite-qd16 'seq.$filenum' --rw=randwrite --bs=4k --iodepth=16 --varnelo_async=1 \
  "${timed[@]}"
small=(--bs=4k --filesize=4k --nrfiles=500 --openfiles=1 --file_service_type=sequential)
job small-create 'small.$filenum' --rw=write "${small[@]}"
job small-read 'small.$filenum' --rw=read "${small[@]}" --unlink=1

python3 "$source_dir/bench/fio/fio_table.py" "$run/results"
