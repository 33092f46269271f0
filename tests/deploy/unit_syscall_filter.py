#!/usr/bin/python3
"""Runs a command under the system-call filter that a systemd unit's
SystemCallFilter= lines describe, built with libseccomp as systemd builds it:
an allow list, and any other call kills the process (SIGSYS). Its
RestrictAddressFamilies= is applied the same way: socket() for another family
fails with EAFNOSUPPORT.

    unit_syscall_filter.py UNIT_FILE COMMAND [ARG...]

The groups are expanded by `systemd-analyze syscall-filter`, so the set is the
one this machine's systemd would apply. Needs python3-seccomp."""
import errno
import os
import socket
import subprocess
import sys

import seccomp


def expand(name, seen):
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                         capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry, seen)
    return calls


def unit_filter(path):
    """The allow list after every SystemCallFilter= line, in order: a line that
    starts with ~ removes, the others add (the first one makes it an allow list)."""
    allowed = set()
    for line in open(path, encoding="utf-8"):
        key, _, value = line.strip().partition("=")
        if key != "SystemCallFilter" or not value:
            continue
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand(item, set())
        allowed = allowed - names if deny else allowed | names
    return allowed


def unit_families(path):
    """The address families RestrictAddressFamilies= allows, or None for any."""
    families = None
    for line in open(path, encoding="utf-8"):
        key, _, value = line.strip().partition("=")
        if key == "RestrictAddressFamilies" and value:
            if value.startswith("~"):
                sys.exit("unit_syscall_filter: a deny list of families is not supported")
            families = {int(getattr(socket, name)) for name in value.split()}
    return families


def main():
    unit, command = sys.argv[1], sys.argv[2:]
    allowed = unit_filter(unit)
    if not allowed:
        sys.exit("unit_syscall_filter: no SystemCallFilter= in " + unit)
    rules = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    added = 0
    families = unit_families(unit)
    if families is not None and "socket" in allowed:
        allowed.discard("socket")
        for family in range(64):
            action = seccomp.ALLOW if family in families else seccomp.ERRNO(errno.EAFNOSUPPORT)
            rules.add_rule(action, "socket", seccomp.Arg(0, seccomp.EQ, family))
    for name in sorted(allowed):
        try:
            rules.add_rule(seccomp.ALLOW, name)
            added += 1
        except (RuntimeError, ValueError, OSError):
            pass  # not a call of this architecture
    rules.load()
    print("unit_syscall_filter: %d calls allowed, socket() for %s" % (added, "any family" if families is None else "families " + ", ".join(map(str, sorted(families)))), file=sys.stderr, flush=True)
    os.execvp(command[0], command)


main()
