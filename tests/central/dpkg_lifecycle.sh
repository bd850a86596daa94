#!/usr/bin/env bash
# shellcheck disable=SC2015  # "check && pass || fail": pass never fails
# The central package's life with the real dpkg: install, an operator's edits, an upgrade,
# removal and purge, on this machine's own system seen through overlays in a mount
# namespace of this script's own (nothing reaches the real /etc, /usr, /var or /run, and no
# service is started: /run is empty there, so the maintainer scripts see no systemd).
#
#   tests/central/dpkg_lifecycle.sh DEB_DIR     (as root; the board, recorder and central
#                                                .debs that CPack made in DEB_DIR)
# Checks: the install sets up the URL files and the secrets' modes; an upgrade keeps an
# operator's edits of the conffiles and of the URL files; removal keeps the history, the
# backups and the files under /etc; purge removes the conffiles only, never the history.
set -uo pipefail

if [ "${1:-}" != --inside ]; then
  debs=$(cd "$1" && pwd)
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesktx-dpkg.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "FAIL: no mount namespace here (unshare --mount; needs root)" >&2
    exit 1
  fi
  unshare --mount --propagation private "$0" --inside "$debs" "$tmp"
  exit $?
fi

debs=$2
tmp=$3
for d in etc usr var; do
  mkdir -p "$tmp/$d-up" "$tmp/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/$d-up,workdir=$tmp/$d-work" "/$d" || {
    echo "FAIL: overlay on /$d" >&2
    exit 1
  }
done
mount -t tmpfs tmpfs /run

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
dpkg_quiet() { timeout 120 dpkg "$@" </dev/null >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out" >&2; return 1; }; }
mode_of() { stat -c '%a %U:%G' "$1" 2>/dev/null; }

central=$(ls "$debs"/vesktx-central_*.deb)
# --- install ---------------------------------------------------------------------------
if dpkg_quiet -i "$debs"/vesktx-board_*.deb "$debs"/vesktx-recorder_*.deb "$central"; then
  pass "dpkg -i board, recorder and central"
else
  fail "dpkg -i"
fi
[ "$(dpkg-query -W -f '${Status}' vesktx-central 2>/dev/null)" = "install ok installed" ] &&
  pass "vesktx-central installed and configured" || fail "vesktx-central not configured"
for f in redis-url victoria-metrics-url alertmanager-url; do
  [ "$(mode_of "/etc/vesktx-board/$f")" = "640 root:vesktx-board" ] &&
    pass "/etc/vesktx-board/$f 0640 root:vesktx-board" || fail "/etc/vesktx-board/$f: $(mode_of "/etc/vesktx-board/$f")"
done
for f in redis-url vm-url; do
  [ "$(mode_of "/etc/vesktx-recorder/$f")" = "640 root:vesktx-recorder" ] &&
    pass "/etc/vesktx-recorder/$f 0640 root:vesktx-recorder" || fail "/etc/vesktx-recorder/$f: $(mode_of "/etc/vesktx-recorder/$f")"
done
[ "$(mode_of /etc/vesktx/alerts/alertmanager.yml)" = "640 root:prometheus" ] &&
  pass "alertmanager.yml 0640 root:prometheus" || fail "alertmanager.yml: $(mode_of /etc/vesktx/alerts/alertmanager.yml)"
[ "$(mode_of /etc/vesktx/vmalert.env)" = "600 root:root" ] &&
  pass "vmalert.env 0600 root" || fail "vmalert.env: $(mode_of /etc/vesktx/vmalert.env)"

# --- an operator's edits, then an upgrade (the same files in a newer version) ------------
echo "high        th1         95" >>/etc/vesktx/alerts/limits.conf
sed -i 's/^VESKTX_RETENTION=.*/VESKTX_RETENTION=10y/' /etc/vesktx/central.conf
echo 'redis://:secret@10.0.0.5:6379/0' >/etc/vesktx-board/redis-url
mkdir -p /var/lib/victoria-metrics /var/backups/vesktx-history/20270101T000000Z
echo history >/var/lib/victoria-metrics/marker

rm -rf "$tmp/next"
dpkg-deb -R "$central" "$tmp/next"
version=$(dpkg-deb -f "$central" Version)
sed -i "s/^Version: .*/Version: $version.1/" "$tmp/next/DEBIAN/control"
dpkg-deb -b "$tmp/next" "$tmp/next.deb" >/dev/null
if dpkg_quiet -i "$tmp/next.deb"; then pass "upgrade to $version.1 without a question"; else fail "upgrade"; fi
[ "$(dpkg-query -W -f '${Version}' vesktx-central)" = "$version.1" ] && pass "version $version.1 installed" ||
  fail "version after the upgrade: $(dpkg-query -W -f '${Version}' vesktx-central)"
grep -q '^high        th1         95$' /etc/vesktx/alerts/limits.conf && pass "upgrade keeps the edited limits" ||
  fail "upgrade lost the edited limits"
grep -q '^VESKTX_RETENTION=10y$' /etc/vesktx/central.conf && pass "upgrade keeps the edited retention" ||
  fail "upgrade lost the edited central.conf"
[ "$(cat /etc/vesktx-board/redis-url)" = 'redis://:secret@10.0.0.5:6379/0' ] &&
  pass "upgrade keeps the edited Redis URL" || fail "upgrade changed /etc/vesktx-board/redis-url"
[ "$(mode_of /etc/vesktx/alerts/alertmanager.yml)" = "640 root:prometheus" ] &&
  pass "alertmanager.yml still 0640 root:prometheus" || fail "alertmanager.yml after the upgrade: $(mode_of /etc/vesktx/alerts/alertmanager.yml)"

# --- removal, then purge -------------------------------------------------------------------
if dpkg_quiet -r vesktx-central; then pass "dpkg -r vesktx-central"; else fail "dpkg -r"; fi
[ ! -e /usr/lib/systemd/system/victoria-metrics.service.d/vesktx-central.conf ] &&
  pass "removal takes the drop-ins away" || fail "a drop-in stays after removal"
for f in /var/lib/victoria-metrics/marker /var/backups/vesktx-history/20270101T000000Z \
  /etc/vesktx/alerts/limits.conf /etc/vesktx/central.conf /etc/vesktx-board/redis-url; do
  [ -e "$f" ] && pass "removal keeps $f" || fail "removal deleted $f"
done
if dpkg_quiet -P vesktx-central; then pass "dpkg -P vesktx-central"; else fail "dpkg -P"; fi
[ ! -e /etc/vesktx/alerts/limits.conf ] && [ ! -e /etc/vesktx/central.conf ] &&
  pass "purge removes the conffiles" || fail "purge left the conffiles"
[ -e /var/lib/victoria-metrics/marker ] && [ -e /var/backups/vesktx-history/20270101T000000Z ] &&
  pass "purge keeps the history and the backups" || fail "purge deleted the history or the backups"
dpkg-statoverride --list /etc/vesktx/alerts/alertmanager.yml >/dev/null &&
  fail "purge left the stat override" || pass "purge removes the stat override"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "dpkg lifecycle: all passed"
