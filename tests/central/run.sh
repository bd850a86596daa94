#!/usr/bin/env bash
# The central side's tests, side by side (each mostly waits on 5 s cycles, scrapes and
# evaluations): the package end to end, the backup and restore, and the demo in Chromium.
# Prints each one's output whole, then fails when any failed.
#
#   tests/central/run.sh [BUILD_DIR]     (default build; the Release programs built, and
#                                         tests/board/browser's node_modules installed)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
logs=$(mktemp -d "${TMPDIR:-/tmp}/vesktx-central-tests.XXXXXX")
trap 'rm -rf "$logs"' EXIT

names=(package backup demo)
python3 "$here/package_e2e.py" "$build" >"$logs/package" 2>&1 &
pid[0]=$!
python3 "$here/backup_test.py" >"$logs/backup" 2>&1 &
pid[1]=$!
BUILD=$build node --test "$here/demo.test.mjs" >"$logs/demo" 2>&1 &
pid[2]=$!

failed=()
for i in 0 1 2; do
  status=0
  wait "${pid[i]}" || status=$?
  echo "=== tests/central: ${names[i]} (status $status)"
  cat "$logs/${names[i]}"
  [ "$status" -eq 0 ] || failed+=("${names[i]}")
done
if ((${#failed[@]})); then
  echo "tests/central: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tests/central: all passed"
