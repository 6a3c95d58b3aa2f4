#!/bin/bash
# A sequential overwrite of a large file with a final fsync, three times in
# a row, beside 4 KiB random reads of another file, on the volumes
# "replicated" and "coded" of the test cluster in the layout of `make demo`
# (bench_cluster.sh), the cluster and fio on the cores of
# VARNELO_BENCH_CPUS (default 0-3). Each round is one fio run of both jobs
# (the reads end with the overwrite); a round whose fsync or any request
# fails shows the error here, and the library's log of the round
# (--log-level=INFO) is kept in KEEP_DIR.
#   run_overwrite_rounds.sh BUILD_DIR [SIZE] [ROUNDS] [KEEP_DIR]
# Exits 1 when any round failed.
set -euo pipefail
build=$(cd "$1" && pwd)
size="${2:-1g}"
rounds="${3:-3}"
keep="${4:-$build/bench-fio/overwrite-rounds}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/bench/fio/bench_cluster.sh"
prepare_fio_bench "$source_dir" "$build"
rm -rf "$keep"
mkdir -p "$keep"

run=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-overwrite.XXXXXX")
cleanup() {
  stop_bench_cluster
  cp "$run/cluster/cluster.log" "$keep/" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
start_bench_cluster "$build" "$run/cluster" "${pin[@]}"
export VARNELO_FIO_REGISTRY="$registry"
echo "cores ${VARNELO_BENCH_CPUS-0-3} of $(nproc); load $(cut -d' ' -f1-3 /proc/loadavg)"

failed=0
for volume in replicated coded; do
  # The file to overwrite, and the one the reads take.
  fio --name=first --ioengine=external:"$engine" --filename="/$volume/overwritten" \
    --rw=write --bs=1m --size="$size" --end_fsync=1 --output="$keep/$volume.first.txt"
  fio --name=first --ioengine=external:"$engine" --filename="/$volume/read" \
    --rw=write --bs=1m --size=256m --end_fsync=1 --output="$keep/$volume.read-file.txt"
  for round in $(seq "$rounds"); do
    log="$keep/$volume.round$round.library.log"
    start=$SECONDS
    status=0
    VARNELO_FIO_ADAPTER_OPTIONS="--log-file-path=$log --log-level=INFO" \
      "${pin[@]}" fio --output-format=json --output="$keep/$volume.round$round.json" \
      --ioengine=external:"$engine" --exitall --lat_percentiles=1 \
      --name=overwrite --filename="/$volume/overwritten" --rw=write --bs=1m --size="$size" \
      --end_fsync=1 \
      --name=randread --filename="/$volume/read" --rw=randread --bs=4k --size=256m \
      --time_based --runtime=3600 >/dev/null || status=$?
    took=$((SECONDS - start))
    verdict=$(python3 - "$keep/$volume.round$round.json" <<'EOF'
import json, sys
text = open(sys.argv[1]).read()
jobs = json.loads(text[text.index("{"):])["jobs"]
parts = []
for job in jobs:
    side = job["write"] if job["jobname"] == "overwrite" else job["read"]
    latency = side.get("lat_ns", {}).get("percentile", {})
    parts.append(f"{job['jobname']} {side['bw'] / 1024:.0f} MiB/s {side['iops']:.0f} IOPS"
                 f" (latency p50 {latency.get('50.000000', 0) / 1e3:.0f} us,"
                 f" p99 {latency.get('99.000000', 0) / 1e3:.0f} us) error {job['error']}")
print("; ".join(parts))
EOF
    ) || verdict="no result"
    echo "$volume round $round: fio exit $status, $took s: $verdict"
    if [[ $status -ne 0 ]] || grep -q 'error [1-9]' <<<"$verdict"; then
      failed=1
      grep -iE 'dead|EIO|error|fail' "$log" | head -20 || true
    fi
  done
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg); library logs and results in $keep"
exit $failed
