#!/bin/bash
# Runs a test program against a fresh test cluster on loopback: a registry,
# a metadata service and one data service holding the volume "capi". The
# program finds the registry in VARNELO_TEST_REGISTRY and the volume in
# VARNELO_TEST_VOLUME. With --with-coded-volume two more data services hold,
# with the first, the volume "coded" (two data stripes and one coding
# stripe of 64 KiB objects), named in VARNELO_TEST_CODED_VOLUME. With
# --with-tls the registry listens on TLS too (below). Arguments after "--"
# go to the test program.
#   run_with_cluster.sh CLUSTER_PROGRAM TEST_PROGRAM [--with-coded-volume]
#                       [--with-tls] [more cluster flags] [-- program args]
set -euo pipefail
cluster="$1"
program="$2"
shift 2
dir=$(mktemp -d /tmp/varnelo_capi_cluster.XXXXXX)
mkdir "$dir/metadata" "$dir/data"
coded=()
if [[ "${1:-}" == "--with-coded-volume" ]]; then
  shift
  mkdir "$dir/data2" "$dir/data3"
  coded=(--data-service=2:"$dir/data2" --data-service=3:"$dir/data3"
         --volume=coded:rs=2+1,object=65536)
fi
tls=()
if [[ "${1:-}" == "--with-tls" ]]; then
  shift
  "$(dirname "$0")/../cluster/make_test_certificates.sh" "$dir/certs"
  tls=(--tls-port=0 --certificate="$dir/certs/server.pem"
       --key="$dir/certs/server.key")
fi
cluster_flags=()
program_args=()
while [[ $# -gt 0 ]]; do
  if [[ "$1" == "--" ]]; then
    shift
    program_args=("$@")
    break
  fi
  cluster_flags+=("$1")
  shift
done
mkfifo "$dir/control"
"$cluster" --registry --metadata-service="$dir/metadata" \
  --data-service=1:"$dir/data" --volume=capi:replicated=1 \
  ${coded[@]+"${coded[@]}"} ${tls[@]+"${tls[@]}"} \
  ${cluster_flags[@]+"${cluster_flags[@]}"} \
  --port-file="$dir/ports" --control-stdin < "$dir/control" \
  > "$dir/cluster.log" 2>&1 &
cluster_pid=$!
# Held open: the cluster ends when its control input closes.
exec 3> "$dir/control"
cleanup() {
  exec 3>&-
  kill "$cluster_pid" 2> /dev/null || true
  wait "$cluster_pid" 2> /dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 400); do
  if grep -q '^start_ms=' "$dir/ports" 2> /dev/null; then break; fi
  sleep 0.05
done
# The registry's endpoint; the registry gives the client every other one.
registry=$(sed -n 's/^registry=//p' "$dir/ports")
if [[ -z "$registry" ]]; then
  echo "the test cluster did not come up:"
  cat "$dir/cluster.log"
  exit 1
fi
# With --with-tls the registry's TLS endpoint, its certificates (made by
# make_test_certificates.sh) in VARNELO_TEST_CERTIFICATES.
tls_port=$(sed -n 's/^tls=//p' "$dir/ports")
if [[ ${#tls[@]} -gt 0 ]]; then
  export VARNELO_TEST_TLS_REGISTRY="127.0.0.1:$tls_port"
  export VARNELO_TEST_CERTIFICATES="$dir/certs"
fi
VARNELO_TEST_REGISTRY="$registry" VARNELO_TEST_VOLUME=capi \
  VARNELO_TEST_CODED_VOLUME=coded "$program" ${program_args[@]+"${program_args[@]}"}
