#!/usr/bin/python3
"""The scale-out and firewall checks, run in the edge namespace that
scale_out.sh makes: the origin and every client live here, HAProxy and each
proxy instance in namespaces of their own. Every phase is bounded in time and
count; any failed check ends the run with status 1.

    scale_out.py --binary B --unit U --nft N --stats SOCKET --instances 3"""
import argparse
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

import checks

here = os.path.dirname(os.path.abspath(__file__))
NET = "10.231.0"
EDGE, EDGE_OTHER = NET + ".4", NET + ".5"
BALANCER = (NET + ".2", 18000)
ORIGIN = (EDGE, 8080)
ECHO = (EDGE, 9000)


def fail(message):
    print("scale-out: FAILED: " + message, flush=True)
    sys.exit(1)


def note(message):
    print("scale-out: " + message, flush=True)


class Instance:
    """One proxy in its own namespace, run as its unit would run it."""

    def __init__(self, number, args):
        self.number = number
        self.name = "p%d" % number
        self.ns = "%s-p%d" % (args.prefix, number)
        self.address = "%s.%d" % (NET, 10 + number)
        self.args = args
        self.process = None

    def start(self):
        def limits():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            want = 524288 if hard == resource.RLIM_INFINITY else min(524288, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))

        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, sys.executable, os.path.join(here, "unit_syscall_filter.py"),
             self.args.unit, self.args.binary],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=limits)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if line != "listening on http://0.0.0.0:18000":
            fail("%s printed %r instead of its listening line" % (self.name, line))

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)


class Stats:
    """HAProxy's view of its servers, through its stats socket."""

    def __init__(self, path):
        self.path = path

    def _command(self, text):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(2)
            sock.connect(self.path)
            sock.sendall(text.encode() + b"\n")
            out = b""
            while True:
                data = sock.recv(65536)
                if not data:
                    return out.decode()
                out += data

    def servers(self):
        lines = self._command("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
        return {row["svname"]: row for row in rows if row["pxname"] == "proxies"}

    def status(self, name):
        return self.servers()[name]["status"].split(" ")[0]

    def wait_status(self, name, wanted, deadline_s):
        start = time.monotonic()
        while time.monotonic() - start < deadline_s:
            if self.status(name) == wanted:
                return time.monotonic()
            time.sleep(0.01)
        fail("%s is not %s after %.0f s" % (name, wanted, deadline_s))


class Load:
    """Forwarded GETs on new connections through the balancer, from a few
    threads, each result timed; and rounds on long-lived tunnels."""

    def __init__(self, threads, tunnels):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.gets = []          # (start, end, peer or None, error or None)
        self.tunnels = tunnels  # [Tunnel]
        self.tunnel_failures = {}  # tunnel index -> (time, error)
        self.workers = [threading.Thread(target=self._gets) for _ in range(threads)]
        self.workers.append(threading.Thread(target=self._rounds))

    def _gets(self):
        while not self.stop.is_set():
            at = time.monotonic()
            try:
                peer, error = checks.forwarded_get(BALANCER, ORIGIN, size=16384), None
            except (OSError, ValueError) as e:
                peer, error = None, repr(e)
            with self.lock:
                self.gets.append((at, time.monotonic(), peer, error))
            time.sleep(0.002)

    def _rounds(self):
        while not self.stop.is_set():
            for index, tunnel in enumerate(self.tunnels):
                if index in self.tunnel_failures:
                    continue
                try:
                    tunnel.round(16384)
                except (OSError, ValueError) as e:
                    self.tunnel_failures[index] = (time.monotonic(), repr(e))
                    tunnel.close()  # as a client would: HAProxy counts it until then
            time.sleep(0.005)

    def __enter__(self):
        for worker in self.workers:
            worker.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        for worker in self.workers:
            worker.join(timeout=15)

    def served_since(self, since):
        with self.lock:
            return [g for g in self.gets if g[0] >= since]


def wait_served_by(load, address, since, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if any(g[2] == address for g in load.served_since(since)):
            return time.monotonic()
        time.sleep(0.01)
    fail("no request reached %s within %.0f s" % (address, deadline_s))


def spread(instances):
    """Forwarded GETs and tunnels through the balancer reach every instance."""
    addresses = {i.address for i in instances}
    seen = {}
    errors = []

    def worker():
        for _ in range(15):
            try:
                peer = checks.forwarded_get(BALANCER, ORIGIN, size=65536)
                seen[peer] = seen.get(peer, 0) + 1
            except (OSError, ValueError) as e:
                errors.append(repr(e))

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    if errors or set(seen) != addresses:
        fail("GETs through the balancer: served by %s, errors %s" % (seen, errors[:3]))
    # Held open together, leastconn gives each instance the same share.
    tunnels = [checks.Tunnel(BALANCER, ECHO) for _ in range(3 * len(instances))]
    per_instance = {}
    for tunnel in tunnels:
        tunnel.round(262144)
        per_instance[tunnel.peer] = per_instance.get(tunnel.peer, 0) + 1
    if per_instance != {a: 3 for a in addresses}:
        fail("tunnels per instance: %s" % per_instance)
    note("90 GETs of 64 KiB reached every instance (%s); 9 tunnels, 3 on each, 256 KiB each, all verified"
         % ", ".join("%s: %d" % (k, seen[k]) for k in sorted(seen)))
    return tunnels


def failover(instances, tunnels, stats):
    """One instance killed under load, then restarted."""
    victim = instances[1]
    survivors = {i.address for i in instances if i is not victim}
    with Load(threads=4, tunnels=tunnels) as load:
        time.sleep(2)
        kill_sent = time.monotonic()
        victim.kill()
        killed = time.monotonic()  # the process is gone: its port refuses
        down = stats.wait_status(victim.name, "DOWN", 10)
        time.sleep(2)
        restarted = time.monotonic()
        victim.start()
        up = stats.wait_status(victim.name, "UP", 10)
        rejoined = wait_served_by(load, victim.address, up, 10)
        time.sleep(0.5)
    # Every GET that ended after the kill and began before the restart.
    after_kill = [g for g in load.gets if g[1] >= kill_sent and g[0] < restarted]
    failed = [g for g in after_kill if g[3] is not None]
    # From the last failure on, every new request was served by a survivor.
    settled = max((g[0] for g in failed), default=None)
    wrong = [g for g in after_kill if g[0] >= killed and g[2] is not None and g[2] not in survivors]
    servers = stats.servers()
    redispatched = sum(int(servers[i.name]["wredis"] or 0) for i in instances)
    retried = sum(int(servers[i.name]["wretr"] or 0) for i in instances)
    all_failed = [g for g in load.gets if g[3] is not None]
    lost_tunnels = {tunnels[i].peer for i in load.tunnel_failures}
    survivor_bytes = sum(t.verified for t in tunnels if t.peer in survivors)

    note("killed %s under load: HAProxy marked it DOWN after %.0f ms; %d of %d GETs from the kill to the "
         "restart failed%s; none was answered by the dead instance"
         % (victim.name, (down - kill_sent) * 1e3, len(failed), len(after_kill),
            "" if settled is None else " (%s), the last one begun %+.0f ms from the kill (below 0: in flight)"
            % ("; ".join(sorted({g[3] for g in failed})), (settled - kill_sent) * 1e3)))
    slowest = max((g[1] - g[0] for g in after_kill if g[3] is None), default=0)
    note("HAProxy retried %d connects and redispatched %d to another instance; the slowest GET from the kill to "
         "the restart took %.0f ms" % (retried, redispatched, slowest * 1e3))
    note("restarted %s: UP after %.0f ms, first request served by it %.0f ms after the restart"
         % (victim.name, (up - restarted) * 1e3, (rejoined - restarted) * 1e3))
    outside = [g for g in all_failed if g not in failed]
    note("%d GETs in all, %d failed; tunnels lost: %d, all on %s; %.1f MiB verified on the survivors' 6 tunnels"
         % (len(load.gets), len(all_failed), len(load.tunnel_failures), ", ".join(sorted(lost_tunnels)) or "none",
            survivor_bytes / 1048576))
    if wrong:
        fail("a dead instance answered")
    if outside:
        fail("GETs failed while every instance was up: %s" % outside[:3])
    # Only a request in flight on the victim may fail; a new one's connect is redispatched.
    if len(failed) > 4 or any(g[0] >= killed for g in failed):
        fail("%d GETs failed after the kill: %s" % (len(failed), failed[:3]))
    if lost_tunnels != {victim.address} or len(load.tunnel_failures) != 3:
        fail("tunnels lost: %s" % load.tunnel_failures)
    for t in tunnels:
        if t.peer in survivors:
            t.round(262144)  # still whole after the run
    # The restarted instance holds no tunnel: leastconn gives it the next ones.
    fresh = [checks.Tunnel(BALANCER, ECHO) for _ in range(3)]
    for t in fresh:
        t.round(65536)
    if {t.peer for t in fresh} != {victim.address}:
        fail("new tunnels went to %s, not to the rejoined instance" % [t.peer for t in fresh])
    note("3 new tunnels all went to the rejoined %s (least connections), verified" % victim.name)
    for t in tunnels + fresh:
        t.close()


def firewall(instance, nft_conf):
    """The shipped rule set admits its networks, and after the set is narrowed
    a client outside it is refused while one inside is served."""
    def nft(*words):
        subprocess.run(["ip", "netns", "exec", instance.ns, "nft"] + list(words), check=True)

    target = (instance.address, 18000)
    nft("-f", nft_conf)
    for source in (EDGE, EDGE_OTHER):
        checks.forwarded_get(target, ORIGIN, source=source)
    nft("flush", "set", "inet", "http_forward_proxy", "clients_v4")
    nft("add", "element", "inet", "http_forward_proxy", "clients_v4", "{ %s }" % EDGE)
    checks.forwarded_get(target, ORIGIN, source=EDGE)
    try:
        checks.forwarded_get(target, ORIGIN, source=EDGE_OTHER)
        fail("a client outside the admitted set was served")
    except ConnectionRefusedError:
        pass
    # Loading the file again restores its own sets: it replaces its table.
    nft("-f", nft_conf)
    checks.forwarded_get(target, ORIGIN, source=EDGE_OTHER)
    nft("delete", "table", "inet", "http_forward_proxy")
    note("firewall: the shipped rule set admits 10.0.0.0/8; narrowed to %s, %s is served and %s refused "
         "(TCP reset); reloading restores it" % (EDGE, EDGE, EDGE_OTHER))


def main():
    parser = argparse.ArgumentParser()
    for name in ("binary", "unit", "nft", "stats", "prefix"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--instances", type=int, default=3)
    args = parser.parse_args()

    checks.start_server(ORIGIN[0], ORIGIN[1], "http")
    checks.start_server(ECHO[0], ECHO[1], "echo")
    instances = [Instance(n, args) for n in range(1, args.instances + 1)]
    for instance in instances:
        instance.start()
    stats = Stats(args.stats)
    for instance in instances:
        stats.wait_status(instance.name, "UP", 10)
    try:
        tunnels = spread(instances)
        failover(instances, tunnels, stats)
        firewall(instances[0], args.nft)
    finally:
        for instance in instances:
            if instance.process and instance.process.poll() is None:
                instance.kill()
    note("passed")


main()
