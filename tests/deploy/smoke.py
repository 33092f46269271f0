#!/usr/bin/python3
"""Runs a proxy binary as its systemd unit would (under the unit's system-call
filter) and checks the listening line, one forwarded GET and one tunnel.
Run it in a network namespace of its own: the proxy takes port 18000.

    smoke.py BINARY UNIT_FILE"""
import os
import select
import subprocess
import sys

import checks

here = os.path.dirname(os.path.abspath(__file__))
binary, unit = sys.argv[1], sys.argv[2]
proxy = subprocess.Popen([sys.executable, os.path.join(here, "unit_syscall_filter.py"), unit, binary],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
try:
    ready, _, _ = select.select([proxy.stdout], [], [], 10)
    line = proxy.stdout.readline().decode().strip() if ready else ""
    if line != "listening on http://0.0.0.0:18000":
        sys.exit("smoke: no listening line, got %r (exit %s)" % (line, proxy.poll()))
    origin = checks.start_server("127.0.0.1", 0, "http")
    echo = checks.start_server("127.0.0.1", 0, "echo")
    address = ("127.0.0.1", 18000)
    checks.forwarded_get(address, origin.server_address, size=300000)
    # A name, looked up under the unit's restrictions (no netlink socket).
    checks.forwarded_get(address, ("localhost", origin.server_address[1]), size=1000)
    tunnel = checks.Tunnel(address, echo.server_address)
    tunnel.round(1 << 20)
    tunnel.close()
    if proxy.poll() is not None:
        sys.exit("smoke: the proxy ended, status %s" % proxy.returncode)
    print("smoke: listening line, forwarded GETs of 300,000 bytes (to an address) and 1,000 (to a name), "
          "a tunnel of 1 MiB, all verified")
finally:
    proxy.kill()
    _, err = proxy.communicate(timeout=10)
    sys.stderr.write(err.decode())
