# Sourced by the fio benchmarks: starts the one-command test cluster in the
# layout of `make demo` (registry, metadata service, six data services,
# each service on an endpoint of its own): the volume "coded" (rs=2+1) on
# devices 1 to 3, each with a store of its own, and the volume
# "replicated" (replicated=3) on devices 4 to 6, which share one store.
#   start_bench_cluster BUILD_DIR RUN_DIR [COMMAND_PREFIX...]
# runs the cluster under COMMAND_PREFIX (e.g. taskset -c 0-3) and sets
# cluster_pid and registry; stop_bench_cluster ends it.

start_bench_cluster() {
  local build="$1" run="$2"
  shift 2
  mkdir -p "$run/meta" "$run/d1" "$run/d2" "$run/d3" "$run/replicas"
  mkfifo "$run/control"
  "$@" "$build/testing/cluster/varnelo_test_cluster" --registry \
    --metadata-service="$run/meta" \
    --data-service=1:"$run/d1" --data-service=2:"$run/d2" --data-service=3:"$run/d3" \
    --data-service=4:"$run/replicas" --data-service=5:"$run/replicas" \
    --data-service=6:"$run/replicas" \
    --volume=replicated:replicated=3@4,5,6 --volume=coded:rs=2+1@1,2,3 \
    --port-file="$run/ports" --control-stdin <"$run/control" >"$run/cluster.log" 2>&1 &
  cluster_pid=$!
  # Held open: the cluster also ends when the script does.
  exec 3>"$run/control"
  for _ in $(seq 400); do
    grep -q '^start_ms=' "$run/ports" 2>/dev/null && break
    sleep 0.05
  done
  # The registry's endpoint; the registry gives the client every other one.
  registry=$(sed -n 's/^registry=//p' "$run/ports" 2>/dev/null)
  if [[ -z "$registry" ]]; then
    echo "The test cluster did not come up:" >&2
    cat "$run/cluster.log" >&2
    return 1
  fi
}

stop_bench_cluster() {
  exec 3>&- 2>/dev/null || true
  if [[ -n "${cluster_pid:-}" ]]; then
    kill "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
    cluster_pid=
  fi
}

# The engine, built against the source of the installed fio:
#   build_fio_engine SOURCE_DIR BUILD_DIR WORK_DIR   (prints its path)
build_fio_engine() {
  local source_dir="$1" build="$2" work="$3"
  "$source_dir/bench/fio/fetch_fio_source.sh" "$work" >&2 || return 1
  local fio_source="$work/fio-source"
  if [[ ! -f "$fio_source/config-host.h" ]]; then
    (cd "$fio_source" && ./configure >"$work/configure.log" 2>&1) || return 1
  fi
  local library
  library=$(dirname "$(find "$build/src" -maxdepth 1 -name 'libvarnelo.so*' | head -1)")
  cc -std=gnu11 -O2 -Wall -Wextra -Werror -Wno-unused-parameter -fPIC -shared -D_GNU_SOURCE \
    -include "$fio_source/config-host.h" -I"$fio_source" -I"$source_dir/include" \
    -o "$work/libvarnelo_fio.so" "$source_dir/bench/fio/varnelo_fio_engine.c" \
    -L"$library" -lvarnelo -Wl,-rpath,"$library" || return 1
  echo "$work/libvarnelo_fio.so"
}

# The command prefix that pins a process to the cores of $VARNELO_BENCH_CPUS
# (default 0-3), or nothing where taskset is missing.
pin_prefix() {
  local cpus="${VARNELO_BENCH_CPUS-0-3}"
  if [[ -n "$cpus" ]] && command -v taskset >/dev/null; then
    echo "taskset -c $cpus"
  fi
}

# What every fio benchmark starts with: sets work (BUILD_DIR/bench-fio,
# made), engine (built there) and pin (the pinning prefix, an array).
#   prepare_fio_bench SOURCE_DIR BUILD_DIR
prepare_fio_bench() {
  work="$2/bench-fio"
  mkdir -p "$work"
  engine=$(build_fio_engine "$1" "$2" "$work")
  read -r -a pin <<<"$(pin_prefix)"
}
