#!/usr/bin/env bash
# Throughput of one proxy instance against three behind HAProxy, all on the same
# cores: forwarded GETs of 100 bytes over keep-alive connections (wrk), in network
# namespaces of the benchmark's own (see tests/deploy/topology.sh), removed after.
# Prints req/s per round and the medians; asserts nothing.
#
#   bash bench/scale_out_bench.sh PROXY_BINARY [CPUS [SECONDS [ROUNDS [CONNS]]]]
#   e.g. bash bench/scale_out_bench.sh build-deb/root/usr/bin/http_proxy 0-3 5 3 256
# Needs wrk, nginx and haproxy (apt-get install wrk nginx haproxy).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
binary=$(realpath "$1")
cpus=${2:-0-3} seconds=${3:-5} rounds=${4:-3} conns=${5:-256}
# The origin and wrk get cores of their own, after the proxies' ones.
last=$(cut -d- -f2 <<<"${cpus##*,}")
origin_cpus="$((last + 1))-$((last + 4))" load_cpus="$((last + 5))-$((last + 8))"
ncpus=$(taskset -c "$cpus" nproc)
# shellcheck source=tests/deploy/topology.sh
source "$here/../tests/deploy/topology.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  topology_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

topology_up 3
origin="$TOPOLOGY_NET.4:8080"

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CFG
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen $origin reuseport backlog=4096;
    location /small { return 200 "$(printf 'x%.0s' $(seq 100))"; }
  }
}
CFG
ip netns exec "$EDGE_NS" taskset -c "$origin_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

cat >"$work/haproxy.cfg" <<CFG
global
	maxconn 8000
	nbthread $ncpus
defaults
	mode tcp
	timeout connect 2s
	timeout client 60s
	timeout server 60s
	timeout tunnel 1h
	retries 2
	option redispatch 1
frontend proxy
	bind $TOPOLOGY_NET.2:18000
	default_backend proxies
backend proxies
	balance leastconn
	default-server check inter 1s fall 2 rise 2 maxconn 5000
	server p1 $(instance_address 1):18000
	server p2 $(instance_address 2):18000
	server p3 $(instance_address 3):18000
CFG
cat >"$work/one.cfg" <<CFG
$(sed '/server p[23]/d' "$work/haproxy.cfg")
CFG

cat >"$work/get.lua" <<LUA
wrk.path = "http://$origin/small"
wrk.headers["Host"] = "$origin"
LUA

start_instances() { # count
  local i
  for ((i = 1; i <= $1; i++)); do
    ip netns exec "$(instance_ns "$i")" taskset -c "$cpus" "$binary" >/dev/null 2>&1 &
    pids+=($!)
  done
}

start_balancer() { # config
  ip netns exec "$LB_NS" taskset -c "$cpus" haproxy -db -q -f "$1" >"$work/haproxy.log" 2>&1 &
  pids+=($!)
}

stop_all_but_origin() {
  local pid
  for pid in "${pids[@]:1}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=("${pids[0]}")
}

cpu_ticks() { # CPU time of everything in the instances' and the balancer's namespaces
  local ns pid total=0
  for ns in "$LB_NS" "$(instance_ns 1)" "$(instance_ns 2)" "$(instance_ns 3)"; do
    for pid in $(ip netns pids "$ns"); do
      total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}

measure() { # address -> "req/s CPU-ms-per-1k"
  sleep 2.5 # listeners up, health checks passed
  [[ ! -s "$work/haproxy.log" ]] || cat "$work/haproxy.log" >&2
  local before after
  before=$(cpu_ticks)
  ip netns exec "$EDGE_NS" taskset -c "$load_cpus" wrk -t4 -c"$conns" -d"${seconds}s" -s "$work/get.lua" \
    "http://$1/" >"$work/wrk.out"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.out"; then
    grep "Non-2xx\|Socket errors" "$work/wrk.out" >&2
  fi
  after=$(cpu_ticks)
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { printf "%d/%.0f\n", $2, ticks / hz * 1e6 / requests }' "$work/wrk.out"
}

declare -A results
for ((round = 1; round <= rounds; round++)); do
  start_instances 1
  results[one]+="$(measure "$(instance_address 1):18000") "
  start_balancer "$work/one.cfg"
  results[one_lb]+="$(measure "$TOPOLOGY_NET.2:18000") "
  stop_all_but_origin
  start_instances 3
  start_balancer "$work/haproxy.cfg"
  results[three_lb]+="$(measure "$TOPOLOGY_NET.2:18000") "
  stop_all_but_origin
  echo "round $round done"
done

# Cells are "req/s/CPU ms per 1,000 requests (proxies and balancer together)".
median() { tr ' ' '\n' <<<"$1" | grep . | cut -d/ -f"$2" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
one=$(median "${results[one]}" 1) one_lb=$(median "${results[one_lb]}" 1) three_lb=$(median "${results[three_lb]}" 1)
echo "proxy cores $cpus ($ncpus), origin $origin_cpus, wrk $load_cpus; $conns connections, ${seconds}s per cell, $rounds rounds"
echo "cells: req/s/CPU ms per 1,000 requests of the proxies and HAProxy together"
echo "one instance, direct:           ${results[one]}-> median $one req/s, $(median "${results[one]}" 2) ms"
echo "one instance behind HAProxy:    ${results[one_lb]}-> median $one_lb req/s, $(median "${results[one_lb]}" 2) ms"
echo "three instances behind HAProxy: ${results[three_lb]}-> median $three_lb req/s, $(median "${results[three_lb]}" 2) ms"
awk -v a="$one" -v b="$one_lb" -v c="$three_lb" 'BEGIN {
  printf "ratio three behind HAProxy / one direct: %.2f; / one behind HAProxy: %.2f\n", c / a, c / b }'
