#!/usr/bin/env bash
# Checks a built .deb without touching the machine's system: lintian (no errors),
# its contents, the unit (systemd-analyze verify and security), and the packaged
# binary run from an extracted root inside a network namespace of its own, under
# the unit's system-call filter. The package is extracted into root/ beside it,
# where the scale-out check finds it.
#
#   tests/deploy/package_test.sh build-deb/http-forward-proxy_*.deb
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deb=$(realpath "$1")
unit_name=http-forward-proxy.service

echo "package: lintian"
# Errors fail the stage; the warnings that remain are listed in packaging/README.md.
lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "$deb"

root="$(dirname "$deb")/root"
rm -rf "$root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
for path in usr/bin/http_proxy lib/systemd/system/$unit_name usr/share/man/man1/http_proxy.1.gz \
  usr/share/doc/http-forward-proxy/copyright usr/share/doc/http-forward-proxy/changelog.Debian.gz \
  usr/share/doc/http-forward-proxy/examples/nftables.conf usr/share/doc/http-forward-proxy/examples/haproxy.cfg; do
  [[ -e "$root/$path" ]] || { echo "package: $path is missing" >&2; exit 1; }
done
unit="$root/lib/systemd/system/$unit_name"

echo "package: systemd-analyze verify"
# The machine's systemd knows nothing of the extracted tree: the copy verified
# starts the extracted binary and finds the extracted man page.
mkdir "$root/verify"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$root/verify/$unit_name"
verify_log=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$root/verify/$unit_name" 2>&1 |
  grep -v '^running with root privileges is not recommended' || true)
[[ -z "$verify_log" ]] || { echo "$verify_log" >&2; exit 1; }

echo "package: systemd-analyze security"
security=$(systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 1)
echo "$security"
score=$(sed -n 's/.*exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
# 0 is the best, 10 the worst; a hardened network service without PrivateNetwork= gets about 1.2.
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || {
  echo "package: exposure $score is above 2.0" >&2; exit 1; }

echo "package: the packaged binary"
unshare -n bash -c 'ip link set lo up && { ulimit -n 524288 2>/dev/null || ulimit -n "$(ulimit -Hn)"; } && exec /usr/bin/python3 "$0/smoke.py" "$1" "$2"' \
  "$here" "$root/usr/bin/http_proxy" "$unit"
