# shellcheck shell=bash
# Network namespaces for the scale-out and firewall tests, sourced by them.
# A bridge in a namespace of its own joins an "edge" namespace (clients and
# origin: 10.231.0.4 and 10.231.0.5), a balancer namespace (10.231.0.2) and one
# namespace per proxy instance (10.231.0.11, .12, ...). The addresses exist only
# inside these namespaces; the machine's own network is not touched.
# topology_down removes everything; callers run it from an EXIT trap.

topology_prefix="pfx$$"
TOPOLOGY_NET=10.231.0
EDGE_NS="$topology_prefix-edge"
LB_NS="$topology_prefix-lb"
topology_namespaces=()

instance_ns() { echo "$topology_prefix-p$1"; }
instance_address() { echo "$TOPOLOGY_NET.$((10 + $1))"; }

topology_join() { # namespace address...
  local ns=$1 link="v${#topology_namespaces[@]}$topology_prefix"
  shift
  ip netns add "$ns"
  topology_namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$topology_prefix-hub" link add "$link" type veth peer name eth0 netns "$ns"
  ip -n "$topology_prefix-hub" link set "$link" master br0 up
  for address in "$@"; do
    ip -n "$ns" addr add "$address/24" dev eth0
  done
  ip -n "$ns" link set eth0 up
}

topology_up() { # instance count
  ip netns add "$topology_prefix-hub"
  topology_namespaces+=("$topology_prefix-hub")
  ip -n "$topology_prefix-hub" link add br0 type bridge
  ip -n "$topology_prefix-hub" link set br0 up
  topology_join "$EDGE_NS" "$TOPOLOGY_NET.4" "$TOPOLOGY_NET.5"
  topology_join "$LB_NS" "$TOPOLOGY_NET.2"
  local i
  for ((i = 1; i <= $1; i++)); do
    topology_join "$(instance_ns "$i")" "$(instance_address "$i")"
  done
}

topology_down() {
  local ns pid
  for ns in "${topology_namespaces[@]}"; do
    # Whatever still runs in a namespace goes with it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -9 "$pid" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  topology_namespaces=()
}
