#!/bin/bash
# The main job of `make demo`: a cluster on loopback in a temporary folder
# (registry, metadata service, six data services: the three replicas of a
# replicated volume and the three stripes of a Reed-Solomon 2+1 volume),
# and the demo program run against it. Without a program given, the library is installed into a folder of its own and the
# demo is built against that installation alone, as an application is.
# With VARNELO_DEMO_REGISTRY set (host:port), no cluster is started: the
# demo runs against that registry, on the volumes named in
# VARNELO_DEMO_VOLUMES (separated by spaces; default "replicated coded").
# With VARNELO_DEMO_TLS=1 every service of the cluster serves TLS with
# certificates made for the run, and the demo speaks TLS to all of them
# (pbrpcs://, trusting the run's CA); with VARNELO_DEMO_TLS=untrusted the
# demo trusts another CA instead, and passes when its start fails with
# the reason ("certificate verify failed") on its standard error.
#   scripts/demo.sh BUILD_DIR [DEMO_PROGRAM]
set -euo pipefail
build=$(cd "$1" && pwd)
program="${2:-}"
cd "$(dirname "$0")/.."

work=$(mktemp -d "${TMPDIR:-/tmp}/varnelo-demo.XXXXXX")
cluster_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n "$cluster_pid" ]]; then
    kill "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z "$program" ]]; then
  echo "== Installing the library into $work/install"
  cmake --install "$build" --prefix "$work/install" >/dev/null
  echo "== Building the demo against the installed header and libvarnelo.so.3"
  cc -std=c11 -Wall -Wextra -Werror -o "$work/varnelo_demo" examples/varnelo_demo.c \
    -I"$work/install/include" -L"$work/install/lib" -lvarnelo \
    -Wl,-rpath,"$work/install/lib"
  program="$work/varnelo_demo"
fi

if [[ -n "${VARNELO_DEMO_REGISTRY:-}" ]]; then
  echo "== Running the demo against $VARNELO_DEMO_REGISTRY"
  # shellcheck disable=SC2086
  "$program" "$VARNELO_DEMO_REGISTRY" ${VARNELO_DEMO_VOLUMES:-replicated coded}
  exit
fi

tls="${VARNELO_DEMO_TLS:-}"
tls_flags=()
if [[ -n "$tls" ]]; then
  echo "== Making the certificates of the run"
  testing/cluster/make_test_certificates.sh "$work/certs" >/dev/null
  tls_flags=(--tls-port=0 --certificate="$work/certs/server.pem"
    --key="$work/certs/server.key")
  trusted="$work/certs/ca.pem"
  [[ "$tls" == untrusted ]] && trusted="$work/certs/other_ca.pem"
  export VARNELO_CLIENT_OPTIONS="${VARNELO_CLIENT_OPTIONS:-} --ca-file=$trusted"
fi

echo "== Starting the cluster"
# The coded volume's stripes each keep a store of their own (d1 to d3);
# the replicated volume's three replicas share one (replicas), as the test
# data services copy nothing from one replica to another.
mkdir -p "$work/meta" "$work/d1" "$work/d2" "$work/d3" "$work/replicas"
mkfifo "$work/control"
"$build/testing/cluster/varnelo_test_cluster" --registry "${tls_flags[@]}" \
  --metadata-service="$work/meta" \
  --data-service=1:"$work/d1" --data-service=2:"$work/d2" \
  --data-service=3:"$work/d3" \
  --data-service=4:"$work/replicas" --data-service=5:"$work/replicas" \
  --data-service=6:"$work/replicas" \
  --volume=replicated:replicated=3@4,5,6 --volume=coded:rs=2+1@1,2,3 \
  --port-file="$work/ports" --control-stdin <"$work/control" \
  >"$work/cluster.log" 2>&1 &
cluster_pid=$!
# Held open: the cluster also ends when this script does.
exec 3>"$work/control"
for _ in $(seq 400); do
  grep -q '^start_ms=' "$work/ports" 2>/dev/null && break
  sleep 0.05
done
# The registry's endpoint; the registry gives the client every other one.
registry=$(sed -n 's/^registry=//p' "$work/ports" 2>/dev/null)
if [[ -z "$registry" ]]; then
  echo "The test cluster did not come up:"
  cat "$work/cluster.log"
  exit 1
fi
# One endpoint per service, as the port file lists them.
while IFS='=' read -r service address; do
  case "$service" in
    tcp | tls | udp | start_ms) ;;
    *) echo "   $service listens at $address" ;;
  esac
done <"$work/ports"

if [[ -n "$tls" ]]; then
  registry="pbrpcs://127.0.0.1:$(sed -n 's/^tls=//p' "$work/ports")"
fi
if [[ "$tls" == untrusted ]]; then
  echo "== Running the demo, trusting another CA than the cluster's"
  if "$program" "$registry" replicated 2>"$work/demo.err"; then
    echo "The demo started against a cluster whose certificate it cannot trust"
    exit 1
  fi
  cat "$work/demo.err"
  if ! grep -q "certificate verify failed" "$work/demo.err"; then
    echo "The failed start does not say why on standard error"
    exit 1
  fi
  echo "The start failed, and said why."
  exit
fi
echo "== Running the demo"
"$program" "$registry" replicated coded | tee "$work/demo.out"
if [[ -n "$tls" ]] && ! awk '$1 == "connections" {
    seen = 1; total = $2; encrypted = substr($3, 2) }
    END { exit !(seen && total > 0 && encrypted == total) }' "$work/demo.out"
then
  echo "Not every connection of the demo was encrypted"
  exit 1
fi
