#!/usr/bin/env bash
# Three instances of the packaged proxy behind HAProxy, each in a network
# namespace of its own on a bridge this script makes and removes, whatever
# happens: GETs and tunnels reach every instance, one instance is killed under
# load and restarted, and the shipped nftables rule set admits and refuses.
#
#   tests/deploy/scale_out.sh ROOT    (ROOT: the extracted package)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(realpath "$1")
# shellcheck source=tests/deploy/topology.sh
source "$here/topology.sh"

work=$(mktemp -d)
cleanup() {
  [[ -z "${haproxy_pid:-}" ]] || { kill "$haproxy_pid" 2>/dev/null; wait "$haproxy_pid" 2>/dev/null; } || true
  topology_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

topology_up 3
servers=""
for i in 1 2 3; do
  servers+="	server p$i $(instance_address "$i"):18000"$'\n'
done
# The documented set-up, with health checks quick enough for a test.
cat >"$work/haproxy.cfg" <<CFG
global
	maxconn 4000
	stats socket $work/haproxy.sock mode 600 level admin

defaults
	mode tcp
	timeout connect 1s
	timeout client 30s
	timeout server 30s
	timeout tunnel 60s
	retries 2
	option redispatch 1

frontend proxy
	bind $TOPOLOGY_NET.2:18000
	default_backend proxies

backend proxies
	balance leastconn
	default-server check inter 200ms fall 2 rise 2 maxconn 1000
$servers
CFG
ip netns exec "$LB_NS" haproxy -db -q -f "$work/haproxy.cfg" &
haproxy_pid=$!
for _ in $(seq 100); do
  [[ -S "$work/haproxy.sock" ]] && break
  sleep 0.05
done
[[ -S "$work/haproxy.sock" ]] || { echo "scale-out: HAProxy did not start" >&2; exit 1; }

timeout 180 ip netns exec "$EDGE_NS" /usr/bin/python3 "$here/scale_out.py" \
  --binary "$root/usr/bin/http_proxy" --unit "$root/lib/systemd/system/http-forward-proxy.service" \
  --nft "$root/usr/share/doc/http-forward-proxy/examples/nftables.conf" \
  --stats "$work/haproxy.sock" --prefix "$topology_prefix" --instances 3
