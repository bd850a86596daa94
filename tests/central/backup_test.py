#!/usr/bin/env python3
"""Backups of the history: a day of a station's cycles in a VictoriaMetrics, backed up by
`vesktx-central backup` (vmbackup) three times with two to keep, restored by
`vesktx-central restore` (vmrestore) into an empty data folder, and every sample compared
(/api/v1/export of both). Also: the restore refuses while VictoriaMetrics still runs, and
the oldest backup is the one removed, and what a killed backup left is cleared.

    tests/central/backup_test.py
"""

import json
import pwd
import re
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CENTRAL = os.path.join(ROOT, "packaging", "central", "vesktx-central")
TMP = tempfile.mkdtemp(prefix="vesktx-backup-test.")
CYCLE_MS = 5000
DAY_MS = 86400 * 1000
# A station's cycles: its sequence number and a few values, one sample per 5 s cycle.
SERIES = {"vesktx_cycle_seq": lambda i: i + 1,
          'vesktx_cycle_value{name="t1"}': lambda i: 20 + (i % 600) / 10,
          'vesktx_cycle_value{name="p2"}': lambda i: 3.5 - (i % 97) / 100,
          'vesktx_cycle_value{name="gy10"}': lambda i: i % 7}

failures = []
procs = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_vm(data):
    port = free_port()
    log = open(os.path.join(TMP, os.path.basename(data) + ".log"), "ab")
    p = subprocess.Popen(["victoria-metrics", "-storageDataPath=" + data,
                          f"-httpListenAddr=127.0.0.1:{port}", "-dedup.minScrapeInterval=1ms",
                          "-retentionPeriod=1y", "-search.latencyOffset=0s"],
                         stdout=log, stderr=subprocess.STDOUT)
    procs.append(p)
    url = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            urllib.request.urlopen(url + "/health", timeout=1).read()
            return p, url
        except OSError:
            time.sleep(0.1)
    raise SystemExit("FAIL: victoria-metrics did not start")


def stop_vm(p):
    p.terminate()
    p.wait(30)
    procs.remove(p)


# The configuration root: Debian's VictoriaMetrics unit only (its User= gets the restored
# files); every address and folder is given on the command line.
FS = os.path.join(TMP, "root")


def central(*args):
    return subprocess.run([sys.executable, CENTRAL, "--root", FS, *args],
                          capture_output=True, text=True)


def export(url):
    q = urllib.parse.urlencode({"match[]": '{__name__=~"vesktx_.*"}', "start": "0"})
    body = urllib.request.urlopen(url + "/api/v1/export?" + q, timeout=60).read().decode()
    out = {}
    for line in body.splitlines():
        s = json.loads(line)
        key = json.dumps(s["metric"], sort_keys=True)
        out.setdefault(key, []).extend(zip(s["timestamps"], s["values"]))
    return {k: sorted(v) for k, v in out.items()}


def post(url, lines):
    data = ("\n".join(lines) + "\n").encode()
    urllib.request.urlopen(urllib.request.Request(url + "/api/v1/import/prometheus", data=data),
                           timeout=120).read()


def main():
    os.makedirs(os.path.join(FS, "lib/systemd/system"))
    shutil.copy("/lib/systemd/system/victoria-metrics.service", os.path.join(FS, "lib/systemd/system"))
    vm, url = start_vm(os.path.join(TMP, "vm-a"))
    # A day of cycles ending now, imported the way the recorder writes them.
    now = int(time.time() * 1000) // CYCLE_MS * CYCLE_MS
    cycles = DAY_MS // CYCLE_MS
    lines = []
    for i in range(cycles):
        t = now - DAY_MS + (i + 1) * CYCLE_MS
        for name, value in SERIES.items():
            labels = name.replace("{", '{station="b101",') if "{" in name else name + '{station="b101"}'
            lines.append(f"{labels} {value(i)} {t}")
    # The last 10 minutes arrive just before the third backup: it must hold them too.
    late = len(lines) - 120 * len(SERIES)
    post(url, lines[:late])
    backups = os.path.join(TMP, "backups")
    common = ["--vm-url", url, "--storage-data-path", os.path.join(TMP, "vm-a"),
              "--backup-dir", backups, "--keep", "2"]
    made = []
    for n in range(3):
        if n:
            time.sleep(1.1)  # backups are named by the second
        if n == 2:
            post(url, lines[late:])
            # What a backup killed halfway leaves: cleared by the next one.
            os.makedirs(os.path.join(backups, "20200101T000000Z.partial", "data"))
        r = central("backup", *common)
        check(r.returncode == 0, f"backup {n + 1} made" + ("" if r.returncode == 0 else ": " + r.stdout + r.stderr))
        m = re.search(r"^backup (\S+) made$", r.stdout, re.M)
        made.append(m.group(1) if m else "")
    # Searchable once VictoriaMetrics has moved them out of its in-memory buffers.
    urllib.request.urlopen(url + "/internal/force_flush", timeout=60).read()
    before = export(url)
    samples = sum(len(v) for v in before.values())
    check(samples == cycles * len(SERIES), f"a day of cycles imported: {samples} samples")
    left = sorted(n for n in os.listdir(backups) if not n.startswith("."))
    check(left == sorted(os.path.basename(m) for m in made[1:]),
          f"two backups kept, the oldest and a killed one's remains removed: {left}")

    newest = left[-1]
    r = central("restore", newest, *common)
    check(r.returncode != 0 and "stop it first" in r.stderr,
          "restore refuses while VictoriaMetrics runs on the data folder")

    stop_vm(vm)
    empty = os.path.join(TMP, "vm-b")
    r = central("restore", newest, "--backup-dir", backups, "--storage-data-path", empty,
                "--vm-url", url)
    check(r.returncode == 0, "vmrestore into an empty data folder" + ("" if r.returncode == 0 else ": " + r.stdout + r.stderr))
    if os.geteuid() == 0:
        owners = {os.stat(os.path.join(d, f)).st_uid for d, _, fs in os.walk(empty) for f in fs}
        check(owners == {pwd.getpwnam("_victoria-metrics").pw_uid},
              "the restored files belong to the user of VictoriaMetrics' unit")
    vm_b, url_b = start_vm(empty)
    after = export(url_b)
    check(after == before, f"every sample back after the restore ({sum(len(v) for v in after.values())} "
          f"of {samples}, {len(after)} series)")


if __name__ == "__main__":
    try:
        main()
    finally:
        for p in list(procs):
            stop_vm(p)
        if failures or os.environ.get("KEEP"):
            print(f"kept {TMP}", file=sys.stderr)
        else:
            shutil.rmtree(TMP, ignore_errors=True)
    print(f"{len(failures)} failure(s)" if failures else "all passed")
    sys.exit(1 if failures else 0)
