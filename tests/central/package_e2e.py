#!/usr/bin/env python3
"""The central package end to end, without systemd.

1. CPack makes the packages; vesktx-central's .deb holds what it must (programs, units,
   drop-ins, the files operators edit as conffiles, the dependencies), and its life with
   the real dpkg (tests/central/dpkg_lifecycle.sh, as root): install, upgrade keeping an
   operator's edits, removal and purge keeping the history.
2. The board, recorder and central packages are unpacked into a temporary root beside
   Debian's units of VictoriaMetrics and Alertmanager (copied from this machine), the
   package's set-up (vesktx-central init) runs there, and `systemd-analyze verify` checks
   every unit with its drop-ins.
3. The installed configuration gets free loopback ports instead of the standard ones (every
   file under the root's /etc and the units), and every service is started from its
   installed unit's command line and environment (unit, drop-ins, environment files, as
   `vesktx-central command` reads them) with its paths under the root.
4. A station (the built vesktx on ctrlsim, history on) runs against that Redis: its cycles
   must reach the board's look-back, `vesktx-central check` must say every link is up, and
   the station stopped must reach the webhook as VesktxStationSilent.
5. One backup through the installed configuration; each service stopped in turn: the check must fail and name its link, and recover when the
   service is back.

    tests/central/package_e2e.py BUILD_DIR      (vesktx, ctrlsim, the board, the recorder
                                                 and vesktx-limits built)
"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
TMP = tempfile.mkdtemp(prefix="vesktx-central-e2e.")
FS = os.path.join(TMP, "root")
STATION = "c101"
# The standard ports of the installed configuration (and Redis'), each moved to a free one.
PORTS = [6379, 8428, 8480, 8481, 8482, 8880, 9093, 9095]
DEBIAN_UNITS = ["victoria-metrics.service", "prometheus-alertmanager.service"]
UNITS = ["vesktx-board.service", "vesktx-limits.service", "vesktx-recorder.service",
         "vesktx-vmalert.service", "vesktx-central-backup.service",
         "vesktx-central-backup.timer"] + DEBIAN_UNITS
# Started in this order (each from its unit); the key is how the test names it.
SERVICES = {"victoria-metrics": "victoria-metrics.service",
            "alertmanager": "prometheus-alertmanager.service",
            "limits": "vesktx-limits.service", "board": "vesktx-board.service",
            "recorder": "vesktx-recorder.service", "vmalert": "vesktx-vmalert.service"}

# An always-firing alert, for a rule file that has none.
WATCHDOG_GROUP = """
  - name: vesktx-test-watchdog
    interval: 5s
    rules:
      - alert: Watchdog
        expr: vector(1)
        labels:
          severity: none
          scope: fleet
"""

failures = []
procs = {}


def ok(what):
    print("ok:", what, flush=True)


def fail(what):
    print("FAIL:", what, flush=True)
    failures.append(what)


def check(cond, what):
    ok(what) if cond else fail(what)
    return cond


def say(what):
    print(time.strftime("--- %H:%M:%S"), what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(fn, limit, every=1.0):
    end = time.time() + limit
    while True:
        v = fn()
        if v or time.time() >= end:
            return v
        time.sleep(every)


def get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.read().decode()
    except OSError:
        return None


def start(name, argv, env=None):
    log = open(os.path.join(TMP, name + ".log"), "ab")
    procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env, cwd=TMP)
    log.close()
    return procs[name]


def stop(name, sig=signal.SIGTERM):
    p = procs.pop(name, None)
    if p is None:
        return
    p.send_signal(sig)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


# --- 1. the packages ------------------------------------------------------------------------

def make_packages():
    out = subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B",
                          os.path.join(TMP, "deb")], cwd=TMP, capture_output=True, text=True)
    if out.returncode:
        print(out.stdout, out.stderr)
        raise SystemExit("FAIL: cpack")
    debs = {}
    for f in os.listdir(os.path.join(TMP, "deb")):
        m = re.match(r"(vesktx(?:-[a-z]+)?)_.*\.deb$", f)
        if m:
            debs[m.group(1)] = os.path.join(TMP, "deb", f)
    return debs


def check_central_deb(deb):
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True).stdout
    files = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
    conffiles = ["/etc/vesktx/central.conf", "/etc/vesktx/stations.txt", "/etc/vesktx/vmalert.env",
                 "/etc/vesktx/alerts/vesktx-rules.yml", "/etc/vesktx/alerts/alertmanager.yml",
                 "/etc/vesktx/alerts/scrape.yml", "/etc/vesktx/alerts/limits.conf"]
    units = "./usr/lib/systemd/system/"
    expected = ["./usr/bin/vesktx-central", units + "vesktx-vmalert.service",
                units + "vesktx-central-backup.service", units + "vesktx-central-backup.timer",
                "./usr/share/doc/vesktx-central/central.md"] + [
        units + u + ".d/vesktx-central.conf" for u in
        ("victoria-metrics.service", "prometheus-alertmanager.service", "vesktx-board.service",
         "vesktx-recorder.service", "vesktx-limits.service")] + ["." + f for f in conffiles]
    missing = [f for f in expected if f not in files]
    check(not missing, "the central .deb holds its program, units, drop-ins and /etc files"
          + (f": missing {missing}" if missing else ""))
    check(files.get("./etc/vesktx/vmalert.env") == "-rw-------",
          "vmalert's URL file is readable by root only in the .deb")
    # The shipped alert files go into /etc unchanged.
    for f in ("vesktx-rules.yml", "alertmanager.yml", "scrape.yml", "limits.conf"):
        shipped = open(os.path.join(ROOT, "packaging/alerts", f), "rb").read()
        data = subprocess.run(f"dpkg-deb --fsys-tarfile {deb} | tar -xO ./etc/vesktx/alerts/{f}",
                              shell=True, capture_output=True).stdout
        check(data == shipped, f"/etc/vesktx/alerts/{f} is packaging/alerts/{f} unchanged")
    ctrl = subprocess.run(f"dpkg-deb --ctrl-tarfile {deb} | tar -xO ./conffiles", shell=True,
                          capture_output=True, text=True).stdout.split()
    check(sorted(ctrl) == sorted(conffiles), f"conffiles are the files operators edit: {ctrl}")
    names = subprocess.run(f"dpkg-deb --ctrl-tarfile {deb} | tar -t", shell=True,
                           capture_output=True, text=True).stdout
    for s in ("postinst", "prerm", "postrm"):
        check("./" + s in names.split(), f"the central .deb has a {s}")
        script = os.path.join(ROOT, "packaging/central", s)
        check(subprocess.run(["sh", "-n", script]).returncode == 0, f"{s} is valid sh")
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                             text=True).stdout
    for d in ("redis-server", "victoria-metrics", "prometheus-alertmanager", "vesktx-board (=",
              "vesktx-recorder (="):
        check(d in depends, f"depends on {d.split()[0]}")


# --- 2. installed into a temporary root -----------------------------------------------------

def install(debs):
    for name in ("vesktx-central", "vesktx-board", "vesktx-recorder"):
        subprocess.run(["dpkg", "-x", debs[name], FS], check=True)
    # What Debian's packages put there: their units, their /etc/default files and programs
    # (and the system's units, for verify's dependencies).
    os.makedirs(os.path.join(FS, "lib/systemd/system"), exist_ok=True)
    os.makedirs(os.path.join(FS, "etc/default"), exist_ok=True)
    subprocess.run(["cp", "-an", "/usr/lib/systemd/system/.", os.path.join(FS, "usr/lib/systemd/system/")],
                   check=True)
    for u in DEBIAN_UNITS:
        shutil.copy(os.path.join("/lib/systemd/system", u), os.path.join(FS, "lib/systemd/system"))
    for f in ("victoria-metrics", "prometheus-alertmanager"):
        shutil.copy(os.path.join("/etc/default", f), os.path.join(FS, "etc/default"))
    for b in ("/usr/bin/victoria-metrics", "/usr/bin/vmalert", "/usr/bin/prometheus-alertmanager",
              "/bin/kill"):
        os.makedirs(os.path.dirname(FS + b), exist_ok=True)
        shutil.copy(b, FS + b)
    for d in ("var/lib/victoria-metrics", "var/lib/prometheus/alertmanager"):
        os.makedirs(os.path.join(FS, d), exist_ok=True)
    out = subprocess.run([FS + "/usr/bin/vesktx-central", "--root", FS, "init", "--no-owner"],
                         capture_output=True, text=True)
    check(out.returncode == 0 and os.path.isfile(FS + "/etc/vesktx-board/victoria-metrics-url"),
          "vesktx-central init makes the URL files: " + out.stdout.strip().replace("\n", "; "))
    mode = oct(os.stat(FS + "/etc/vesktx-board/redis-url").st_mode & 0o777)
    check(mode == "0o640", f"the board's Redis URL file is 0640 ({mode})")
    # A second run keeps an edited file.
    with open(FS + "/etc/vesktx-recorder/vm-url", "a") as f:
        f.write("# edited\n")
    subprocess.run([FS + "/usr/bin/vesktx-central", "--root", FS, "init", "--no-owner"],
                   capture_output=True)
    check(open(FS + "/etc/vesktx-recorder/vm-url").read().endswith("# edited\n"),
          "init keeps an edited URL file")
    for u in UNITS:
        out = subprocess.run(["systemd-analyze", "verify", "--root=" + FS, u], capture_output=True,
                             text=True)
        text = (out.stdout + out.stderr).strip()
        check(out.returncode == 0 and not text, f"systemd-analyze verify {u}" + (f": {text}" if text else ""))


def move_ports():
    ports = {p: free_port() for p in PORTS}
    pattern = re.compile(r"((?:127\.0\.0\.1|localhost)?:)(" + "|".join(map(str, PORTS)) + r")\b")
    for top in ("etc", "usr/lib/systemd/system", "lib/systemd/system"):
        for d, _, files in os.walk(os.path.join(FS, top)):
            for f in files:
                path = os.path.join(d, f)
                if os.path.islink(path) or not path.endswith((".conf", ".service", ".yml", "-url", ".env",
                                                              "victoria-metrics",
                                                              "prometheus-alertmanager")):
                    continue
                text = open(path, encoding="utf-8", errors="surrogateescape").read()
                new = pattern.sub(lambda m: m.group(1) + str(ports[int(m.group(2))]), text)
                if new != text:
                    open(path, "w", encoding="utf-8", errors="surrogateescape").write(new)
    return ports


# --- 3. the services from their units -------------------------------------------------------

def rooted_arg(a):
    """Absolute paths of the installed system, under the temporary root."""
    def sub(m):
        p = m.group(2)
        there = FS + p
        if os.path.exists(there) or os.path.isdir(os.path.dirname(there.rstrip("/"))):
            return m.group(1) + there
        return m.group(0)
    return re.sub(r"(^|=)(/(?:etc|var|usr|lib|bin)/[^\s,]*)", sub, a)


def unit_command(unit):
    out = subprocess.run([FS + "/usr/bin/vesktx-central", "--root", FS, "command", unit],
                         capture_output=True, text=True, check=True)
    c = json.loads(out.stdout)
    env = dict(os.environ)
    env.update({k: rooted_arg(v) for k, v in c["env"].items()})
    return [rooted_arg(a) for a in c["argv"]], env


def start_service(name):
    argv, env = unit_command(SERVICES[name])
    return start(name, argv, env)


# --- the station and the webhook ------------------------------------------------------------

notifications = []
state = {}


class Webhook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            notifications.append(json.loads(body))
        except ValueError:
            pass
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def start_station(redis_port):
    link = os.path.join(TMP, "ttySTATION")
    start("ctrlsim", [os.path.join(BUILD, "ctrlsim"), "--units", "2", "--reg", "1:0=250",
                      "--link", link, "--quiet"])
    eventually(lambda: os.path.islink(link), 5, 0.1)
    st = os.path.join(TMP, "st")
    os.makedirs(st, exist_ok=True)
    prog = os.path.join(st, "vesktx-" + STATION)
    shutil.copy(os.path.join(BUILD, "vesktx"), prog)
    with open(prog + ".ini", "w") as f:
        f.write(f"com={link}\nbaud=9600\ntimeout=100\njzs=2\njzkg=0,1,1\njzpl=0,5000,4500\n"
                f"redis=redis://127.0.0.1:{redis_port}/0\nhis=1\nhis-dir={st}/spool\n\n"
                "[modbus_rtu_read]\nmeter = 010300000002c40b=3-:h,2U:t1,2I:t2\n")
    start("station", [prog])


def restart_station():
    start("station", [os.path.join(TMP, "st", "vesktx-" + STATION)])


def run_check():
    out = subprocess.run([FS + "/usr/bin/vesktx-central", "--root", FS, "check"],
                         capture_output=True, text=True, timeout=120)
    lines = {}
    for line in out.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] in ("ok", "BROKEN"):
            lines[parts[1]] = (parts[0], line)
    return out.returncode, lines, out.stdout + out.stderr


def main():
    say(f"packages ({TMP})")
    debs = make_packages()
    check_central_deb(debs["vesktx-central"])
    # Install, edits, upgrade, removal and purge with the real dpkg, in a mount namespace.
    if os.geteuid() == 0:
        r = subprocess.run([os.path.join(ROOT, "tests/central/dpkg_lifecycle.sh"),
                            os.path.join(TMP, "deb")], capture_output=True, text=True)
        print(r.stdout + r.stderr, end="")
        check(r.returncode == 0, "the package's life with dpkg (tests/central/dpkg_lifecycle.sh)")
    else:
        print("SKIPPED: tests/central/dpkg_lifecycle.sh needs root (a mount namespace)")
    install(debs)
    ports = move_ports()
    rules = open(FS + "/etc/vesktx/alerts/vesktx-rules.yml").read()
    has_watchdog = re.search(r"^\s*-\s*alert:\s*Watchdog\s*$", rules, re.M) is not None
    state["watchdog"] = has_watchdog

    say("services from their units")
    redis_port = ports[6379]
    start("redis", ["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no", "--dir", TMP])
    hook = http.server.ThreadingHTTPServer(("127.0.0.1", ports[9095]), Webhook)
    threading.Thread(target=hook.serve_forever, daemon=True).start()
    for name in SERVICES:
        start_service(name)
    argv, _ = unit_command("victoria-metrics.service")
    check(any(a == "-dedup.minScrapeInterval=1ms" for a in argv) and
          any(a == "-retentionPeriod=7y" for a in argv) and
          any(a.startswith("-storageDataPath=" + FS) for a in argv),
          "VictoriaMetrics' command line: deduplication, 7 years, Debian's data folder: "
          + " ".join(argv))
    start_station(redis_port)

    # Every link up: a station recorded, the targets scraped, the rules evaluated.
    def all_up():
        code, lines, text = run_check()
        bad = [n for n, (s, _) in lines.items() if s != "ok" and not (n == "watchdog" and not state["watchdog"])]
        return (text if not bad and len(lines) == 8 else None), text
    say("waiting for every link")
    end = time.time() + 90
    text = ""
    while time.time() < end:
        good, text = all_up()
        if good:
            break
        time.sleep(2)
    print(text)
    check(good is not None, "vesktx-central check: every link up")
    code, lines, text = run_check()
    if has_watchdog:
        check(code == 0, "check exits 0 with every link up")
    else:
        check(code != 0 and "no Watchdog alert" in lines.get("watchdog", ("", ""))[1],
              "the rule file has no Watchdog: the check calls that link broken and says why")

    # The station's cycles in the board's look-back.
    def lookback():
        body = get(f"http://127.0.0.1:{ports[8480]}/api/history/{STATION}?range=1h")
        values = json.loads(body).get("values", {}) if body else {}
        return values if values.get("t1") else None
    values = eventually(lookback, 60, 2)
    check(bool(values), "the station's cycles reach the board's look-back: "
          + (",".join(sorted(values)) if values else "nothing"))

    # The station stopped: its silence reaches the webhook.
    say("station stopped")
    stopped = time.time()
    stop("station", signal.SIGKILL)

    def silent_notified():
        for n in notifications:
            for a in n.get("alerts", []):
                lab = a.get("labels", {})
                if (lab.get("alertname") == "VesktxStationSilent" and lab.get("station") == STATION
                        and a.get("status") == "firing"):
                    return True
        return False
    got = eventually(silent_notified, 150, 1)
    check(got, f"the stopped station reaches the webhook ({time.time() - stopped:.0f} s)")
    restart_station()  # the recorder's link wants recent cycles

    # A backup through the installed configuration (VictoriaMetrics' address from its unit).
    out = subprocess.run([FS + "/usr/bin/vesktx-central", "--root", FS, "backup", "--backup-dir",
                          os.path.join(TMP, "backups"), "--storage-data-path",
                          FS + "/var/lib/victoria-metrics"], capture_output=True, text=True)
    listed = subprocess.run([FS + "/usr/bin/vesktx-central", "--root", FS, "list", "--backup-dir",
                             os.path.join(TMP, "backups")], capture_output=True, text=True).stdout
    check(out.returncode == 0 and listed.count("\n") == 1,
          "a backup of the installed VictoriaMetrics: " + (listed.strip() or out.stdout + out.stderr))

    # One link broken at a time.
    say("links broken one at a time")
    # (service stopped, the link that must be broken, the unit its fix must name)
    cases = [("redis", "redis", "redis-server"), ("board", "board", "vesktx-board"),
             ("recorder", "recorder", "vesktx-recorder"), ("limits", "scrape", "vesktx-limits"),
             ("victoria-metrics", "retention", "victoria-metrics"),
             ("vmalert", "vmalert", "vesktx-vmalert"),
             ("alertmanager", "alertmanager", "prometheus-alertmanager")]
    for service, link, unit in cases:
        if service == "redis":
            saved = procs["redis"].args
            stop("redis")
        else:
            stop(service)
        # VictoriaMetrics learns of a stopped scrape target at its next scrape (5 s).
        def broken():
            code, lines, _ = run_check()
            state, line = lines.get(link, ("missing", ""))
            fix = line.split("fix:", 1)[1] if "fix:" in line else ""
            return (code, line) if code != 0 and state == "BROKEN" and unit in fix else None
        got = eventually(broken, 20, 1)
        check(bool(got), f"{service} stopped: check exits non-zero, names the {link} link and {unit} in its fix: "
              + (got[1] if got else run_check()[2]))
        if service == "redis":
            start("redis", saved)
        else:
            if service == "vmalert" and not has_watchdog:
                # The shipped rules have no Watchdog yet: the operator's way of adding one,
                # so that the check's watchdog link is seen up as well.
                with open(FS + "/etc/vesktx/alerts/vesktx-rules.yml", "a") as f:
                    f.write(WATCHDOG_GROUP)
                state["watchdog"] = True
            start_service(service)
        back = eventually(lambda: all_up()[0], 60, 2)
        check(bool(back), f"{service} back: every link up again")
    code, lines, text = run_check()
    check(code == 0, "at the end, with a Watchdog rule, every link up and exit status 0:\n" + text)


if __name__ == "__main__":
    try:
        main()
    finally:
        for name in reversed(list(procs)):
            stop(name)
        if failures or os.environ.get("KEEP"):
            print(f"logs kept in {TMP}", file=sys.stderr)
        else:
            shutil.rmtree(TMP, ignore_errors=True)
    print(f"{len(failures)} failure(s)" if failures else "all passed")
    sys.exit(1 if failures else 0)
