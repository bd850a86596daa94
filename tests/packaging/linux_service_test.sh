#!/usr/bin/env bash
# The Linux service packaging, checked against the real tools: the installed tree (a
# staging root), vesktx-add-station making a station, `systemd-analyze verify` of the
# template unit with that station's program present, the restart rules of the unit for
# every way the program can end, and the .deb that CPack makes.
# Usage: linux_service_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# A companion program with a unit of its own (PROGRAM OPTS_VARIABLE FILE...): the program,
# its unit and the files installed, ExecStart with the options variable, no @VARIABLE@
# left, and systemd-analyze verify.
check_program_unit() {
  local prog=$1 opts=$2 f out
  shift 2
  local unit=$root/usr/lib/systemd/system/$prog.service
  for f in "usr/bin/$prog" "usr/lib/systemd/system/$prog.service" "$@"; do
    [ -f "$root/$f" ] && pass "installed /$f" || fail "not installed: /$f"
  done
  grep -q "^ExecStart=/usr/bin/$prog \\\$$opts\$" "$unit" && pass "$prog ExecStart" ||
    fail "$prog ExecStart line"
  grep -q '@[A-Z_]*@' "$unit" && fail "unsubstituted @VARIABLE@ in the $prog unit"
  if out=$(systemd-analyze verify --root="$root" "$prog.service" 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify $prog.service"
  else
    fail "systemd-analyze verify $prog.service: $out"
  fi
}

# --- cmake --install into a staging root --------------------------------------------
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/vesktx usr/bin/vesktx-scramble usr/bin/ctrlsim usr/sbin/vesktx-add-station \
  usr/lib/systemd/system/vesktx@.service usr/share/doc/vesktx/README.md; do
  [ -f "$root/$f" ] && pass "installed /$f" || fail "not installed: /$f"
done
unit=$root/usr/lib/systemd/system/vesktx@.service
grep -q '^ExecStart=/opt/vesktx/vesktx-%i$' "$unit" && pass "ExecStart" || fail "ExecStart line"
if grep -q '@[A-Z_]*@' "$unit" "$root/usr/sbin/vesktx-add-station"; then
  fail "unsubstituted @VARIABLE@ left"
fi

# --- vesktx-add-station: hard link (same inode) and template beside it ---------------
stations=$root/opt/vesktx
"$root/usr/sbin/vesktx-add-station" --no-user --dir "$stations" 1001 >"$tmp/add.out" 2>&1 ||
  { cat "$tmp/add.out"; fail "vesktx-add-station 1001"; }
prog=$stations/vesktx-1001
if [ -f "$prog" ] && [ ! -L "$prog" ] && [ "$(stat -c %i "$prog")" = "$(stat -c %i "$root/usr/bin/vesktx")" ]; then
  pass "station program is a hard link"
else
  fail "station program is not a hard link of /usr/bin/vesktx"
fi
grep -q '^code=' "$prog.ini" 2>/dev/null && pass "template written" || fail "no template $prog.ini"
[ "$(stat -c %a "$prog.ini")" = 640 ] && pass "template mode 0640" || fail "template mode $(stat -c %a "$prog.ini")"
# The station code comes from the link's own name.
[[ $("$prog" -v) == *$'\tfzdm:1001 '* ]] && pass "station code 1001 from the link" || fail "station code"
# The Windows package ships the template as a file: it must stay what -temp writes.
cmp -s "$prog.ini" "$(dirname "$0")/../../packaging/windows/vesktx.exe.ini.template" &&
  pass "packaging/windows template equals -temp" || fail "packaging/windows/vesktx.exe.ini.template differs from -temp"
# The history spool's folder beside it, the one place the unit lets the service write.
[ -d "$prog.his" ] && [ "$(stat -c %a "$prog.his")" = 750 ] && pass "history spool folder 0750" ||
  fail "no history spool folder $prog.his (mode 0750)"
grep -q '^ReadWritePaths=-/opt/vesktx/vesktx-%i.his$' "$unit" && pass "ReadWritePaths of the spool" ||
  fail "ReadWritePaths line of the history spool"
# A second run keeps an edited configuration.
echo "# edited" >>"$prog.ini"
"$root/usr/sbin/vesktx-add-station" --no-user --dir "$stations" 1001 >/dev/null 2>&1
grep -q '^# edited$' "$prog.ini" && pass "second run keeps the .ini" || fail "second run replaced the .ini"
for bad in '' '../x' 'a/b' 'a b' '..'; do
  if "$root/usr/sbin/vesktx-add-station" --no-user --dir "$stations" "$bad" >/dev/null 2>&1; then
    fail "accepted station code '$bad'"
  fi
done
pass "unusable station codes refused"

# --- systemd-analyze verify with the program present, and absent --------------------
mkdir -p "$root/usr/lib/systemd/system"
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
if out=$(systemd-analyze verify --root="$root" vesktx@1001.service 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify vesktx@1001.service"
else
  fail "systemd-analyze verify: $out"
fi
if systemd-analyze verify --root="$root" vesktx@2002.service >/dev/null 2>&1; then
  fail "verify passed without the program vesktx-2002"
else
  pass "verify notices a missing station program"
fi

# --- restart rules: which endings restart ----------------------------------------------
# The effective value of a key: its last assignment in [Service]; an empty one resets.
service_key() {
  awk -v key="$1" '/^\[/{s=($0=="[Service]")} s && index($0, key "=")==1 {v=substr($0, length(key)+2); if (v=="") acc=""; else acc=(acc=="" ? v : acc " " v)} END{print acc}' "$unit"
}
restart=$(service_key Restart)
prevent=" $(service_key RestartPreventExitStatus) "
success=" 0 $(service_key SuccessExitStatus) "
# systemd's on-failure: restart on an exit status that is not a success, on a signal other
# than the clean ones (HUP INT TERM PIPE), unless the status/signal is in RestartPreventExitStatus.
restarts() {  # kind (exit|signal), value
  [ "$restart" = on-failure ] || return 1
  case " $prevent " in *" $2 "*) return 1 ;; esac
  if [ "$1" = exit ]; then
    case "$success" in *" $2 "*) return 1 ;; esac
    return 0
  fi
  case "$2" in SIGHUP | SIGINT | SIGTERM | SIGPIPE) return 1 ;; esac
  return 0
}
[ "$restart" = on-failure ] && pass "Restart=on-failure" || fail "Restart=$restart"
for st in 0 1 2 100; do # refusals at start-up
  restarts exit $st && fail "exit status $st would restart" || pass "exit status $st: no restart"
done
for st in 3 99 101 255; do # never a start-up refusal: restarted
  restarts exit $st && pass "exit status $st: restart" || fail "exit status $st would not restart"
done
for sig in SIGSEGV SIGABRT SIGKILL SIGBUS; do
  restarts signal $sig && pass "$sig: restart" || fail "$sig would not restart"
done

# --- the .deb -----------------------------------------------------------------------
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/deb" >"$tmp/cpack.out" 2>&1) ||
  { cat "$tmp/cpack.out"; fail "cpack"; }
deb=$(ls "$tmp"/deb/vesktx_*.deb 2>/dev/null | head -1)
if [ -n "$deb" ]; then
  pass "built $(basename "$deb")"
  dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/list"
  for f in ./usr/bin/vesktx ./usr/bin/vesktx-scramble ./usr/bin/ctrlsim ./usr/sbin/vesktx-add-station \
    ./usr/lib/systemd/system/vesktx@.service ./usr/share/doc/vesktx/README.md; do
    grep -qx -- "$f" "$tmp/list" && pass "deb holds $f" || fail "deb lacks $f"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  for d in libssl3 libfmt9 passwd; do
    [[ $depends == *"$d"* ]] && pass "depends on $d" || fail "Depends lacks $d: $depends"
  done
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q 'postinst$' && pass "postinst" || fail "no postinst"
  dpkg-deb -I "$deb" >/dev/null 2>&1 || fail "dpkg-deb -I"
else
  fail "no .deb"
fi

# --- the board: its own unit and its own package ---------------------------------------
check_program_unit vesktx-board VESKTX_BOARD_OPTS usr/share/doc/vesktx-board/board-api.md
# The alarms' limits program and files go with the board.
check_program_unit vesktx-limits VESKTX_LIMITS_OPTS usr/share/vesktx-board/alerts/vesktx-rules.yml \
  usr/share/vesktx-board/alerts/alertmanager.yml usr/share/vesktx-board/alerts/scrape.yml \
  usr/share/vesktx-board/alerts/limits.conf usr/share/doc/vesktx-board/alarms.md
"$root/usr/bin/vesktx-limits" --check "$root/usr/share/vesktx-board/alerts/limits.conf" >/dev/null &&
  pass "the shipped limits file is good" || fail "vesktx-limits --check refuses the shipped limits file"
board_deb=$(ls "$tmp"/deb/vesktx-board_*.deb 2>/dev/null | head -1)
if [ -n "$board_deb" ] && [ -n "${deb:-}" ]; then
  pass "built $(basename "$board_deb")"
  dpkg-deb -c "$board_deb" | awk '{print $NF}' >"$tmp/board-list"
  for f in ./usr/bin/vesktx-board ./usr/lib/systemd/system/vesktx-board.service \
    ./usr/bin/vesktx-limits ./usr/lib/systemd/system/vesktx-limits.service; do
    grep -qx -- "$f" "$tmp/board-list" && pass "board deb holds $f" || fail "board deb lacks $f"
  done
  grep -q vesktx-board "$tmp/list" && fail "the station's deb holds the board"
  board_depends=$(dpkg-deb -f "$board_deb" Depends)
  [[ $board_depends == *libcpp-httplib* ]] && pass "board depends on libcpp-httplib" ||
    fail "board Depends lacks libcpp-httplib: $board_depends"
  [[ $(dpkg-deb -f "$deb" Depends) == *httplib* ]] && fail "the station pulls in the HTTP library"
  dpkg-deb --ctrl-tarfile "$board_deb" | tar -t | grep -q 'postinst$' && pass "board postinst" ||
    fail "no board postinst"
else
  fail "no vesktx-board .deb"
fi

# --- the recorder: its own unit and its own package -------------------------------------
check_program_unit vesktx-recorder VESKTX_RECORDER_OPTS usr/share/doc/vesktx-recorder/history.md
recorder_deb=$(ls "$tmp"/deb/vesktx-recorder_*.deb 2>/dev/null | head -1)
if [ -n "$recorder_deb" ] && [ -n "${deb:-}" ]; then
  pass "built $(basename "$recorder_deb")"
  dpkg-deb -c "$recorder_deb" | awk '{print $NF}' >"$tmp/recorder-list"
  for f in ./usr/bin/vesktx-recorder ./usr/lib/systemd/system/vesktx-recorder.service; do
    grep -qx -- "$f" "$tmp/recorder-list" && pass "recorder deb holds $f" || fail "recorder deb lacks $f"
  done
  grep -q vesktx-recorder "$tmp/list" && fail "the station's deb holds the recorder"
  dpkg-deb --ctrl-tarfile "$recorder_deb" | tar -t | grep -q 'postinst$' &&
    pass "recorder postinst" || fail "no recorder postinst"
else
  fail "no vesktx-recorder .deb"
fi

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"
