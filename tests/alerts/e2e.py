#!/usr/bin/env python3
"""End-to-end test of the alarms, with the real components on free loopback ports.

redis-server; vesktx-board fed by it, with an expected list naming a station that never
runs; fleetsim with 10,000 stations (9,000 + 1,000, in two processes); a few stations
published by this script (one that stops and comes back, one that misses one cycle in
three); three fleetsim stations with history streams written by the real vesktx-recorder,
and one more whose clock is 10 minutes slow (fleetsim under libfaketime, its datagrams to
the board with the same slow `now`); vesktx-limits with a limits file; victoria-metrics
that scrapes the board, vesktx-limits and the recorder with the shipped scrape
configuration and holds the recorded values (the script's own stations' values posted to
its import API every 5 s, as the recorder does); vmalert with the shipped rules;
prometheus-alertmanager with the shipped configuration, its webhook and its heartbeat
webhook pointed at receivers of this script. During the run the recorder is killed (its
alarm must reach the webhook), and a second vmalert with an Alertmanager and a heartbeat
receiver of its own is killed (the heartbeat must stop); so are the VictoriaMetrics of a
third such chain and the Alertmanager of a fourth.

The shipped rules run unchanged except the `for` of the value rules (10 and 15 minutes),
which the test copy shortens to 30 s so that the run takes minutes, not half an hour.
Everything else (scrape, evaluation, group_wait, group_interval) is shipped.

Usage: tests/alerts/e2e.py [BUILD_DIR]   (default: build; BUILD in the environment too)
Prints one line per check and "N passed, N failed"; exit status 1 when any failed.
About 5 minutes.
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
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD", os.path.join(ROOT, "build")))
ALERTS = os.path.join(ROOT, "packaging", "alerts")
CYCLE = 5.0  # a station's period, s

passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
    print(("PASS " if ok else "FAIL ") + name + (": " + detail if detail and not ok else ""), flush=True)
    return ok


def note(text):
    print("     " + text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(cond, timeout, step=0.5):
    end = time.time() + timeout
    while True:
        v = cond()
        if v or time.time() > end:
            return v
        time.sleep(step)


def fetch(url, data=None, method=None, headers=None):
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode()


class Processes:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = {}

    def start(self, name, args):
        log = open(os.path.join(self.tmp, name + ".log"), "wb")
        self.procs[name] = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, cwd=self.tmp)
        return self.procs[name]

    def log(self, name):
        with open(os.path.join(self.tmp, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, name):
        p = self.procs.pop(name)
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def stop_all(self):
        for name in list(self.procs):
            self.stop(name)


class Webhook(http.server.ThreadingHTTPServer):
    """Alertmanager's webhook receiver: keeps every notification with its arrival time."""

    def __init__(self):
        self.notifications = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.notifications.append((time.time(), json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)

    def alerts(self, status=None, **labels):
        """(arrival, notification status, alert) of every alert in every notification that
        matches the labels (a callable matches a label's value)."""
        out = []
        with self.lock:
            for t, n in self.notifications:
                for a in n["alerts"]:
                    if status and a["status"] != status:
                        continue
                    ok = True
                    for k, v in labels.items():
                        got = a["labels"].get(k)
                        ok = ok and (v(got) if callable(v) else got == v)
                    if ok:
                        out.append((t, n, a))
        return out


class Redis:
    """PUBLISH over a plain socket (the stations' notifications)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.lock = threading.Lock()

    def publish(self, channel, payload):
        parts = [b"PUBLISH", channel.encode(), payload.encode()]
        cmd = b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)
        with self.lock:
            self.sock.sendall(cmd)
            self.sock.recv(64)


class Stations(threading.Thread):
    """Stations of this script: each publishes its notification every 5 s unless stopped;
    a flaky one misses every third cycle. Keeps each one's last cycle time."""

    def __init__(self, redis):
        super().__init__(daemon=True)
        self.redis = redis
        self.modes = {}
        self.last = {}
        self.count = {}
        self.delay = 0.0
        self.lock = threading.Lock()
        self.done = threading.Event()

    def set(self, code, mode):
        with self.lock:
            self.modes[code] = mode

    def shift(self, seconds):
        """Moves the stations' cycles later by seconds (a benchmark samples phases)."""
        with self.lock:
            self.delay += seconds

    def run(self):
        tick = time.time()
        while not self.done.is_set():
            with self.lock:
                modes = dict(self.modes)
            for code, mode in modes.items():
                n = self.count.get(code, 0)
                self.count[code] = n + 1
                if mode == "stopped" or (mode == "flaky" and n % 3 == 2):
                    continue
                self.redis.publish("vesk:rtd:" + code, "1")
                self.last[code] = time.time()
            with self.lock:
                tick += CYCLE + self.delay
                self.delay = 0.0
            self.done.wait(max(0, tick - time.time()))


class Recorder(threading.Thread):
    """Stands in for the recorder: every 5 s, each value at the cycle's time, through
    VictoriaMetrics' import API."""

    def __init__(self, vm):
        super().__init__(daemon=True)
        self.vm = vm
        self.values = {}  # (station, name) -> value
        self.crossed = {}  # (station, name) -> time the value was first written over a limit
        self.lock = threading.Lock()
        self.done = threading.Event()

    def set(self, station, name, value):
        with self.lock:
            self.values[(station, name)] = value

    def run(self):
        while not self.done.is_set():
            now = time.time()
            with self.lock:
                lines = ['vesktx_cycle_value{station="%s",name="%s"} %s %d' % (s, n, v, now * 1000)
                         for (s, n), v in self.values.items()]
            try:
                fetch(self.vm + "/api/v1/import/prometheus", "\n".join(lines).encode(), "POST")
            except OSError as e:
                print("recorder: " + str(e), flush=True)
            self.done.wait(CYCLE)


def vm_query(vm, expr):
    q = urllib.parse.urlencode({"query": expr, "nocache": "1"})
    return json.loads(fetch(vm + "/api/v1/query?" + q))["data"]["result"]


def wait_listening(port, proc, timeout=60):
    def up():
        if proc.poll() is not None:
            return "exited"
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return "up"
        except OSError:
            return None
    return eventually(up, timeout, 0.2) == "up"


def local_time_text(t):
    """A station's `now`: its local time of day, whole seconds."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


class SlowDatagrams(threading.Thread):
    """The slow station's datagrams to the board: its record with a `now` 10 minutes
    behind, every 5 s."""

    def __init__(self, port, code, behind):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.port, self.code, self.behind = port, code, behind
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            record = {"fzdm": self.code, "now": local_time_text(time.time() - self.behind), "p2": 22}
            self.sock.sendto(json.dumps(record).encode(), ("127.0.0.1", self.port))
            self.done.wait(CYCLE)


def faketime_library():
    for d in ["/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime", "/usr/lib/faketime"]:
        path = os.path.join(d, "libfaketimeMT.so.1")
        if os.path.exists(path):
            return path
    return None


class ChainDeath(threading.Thread):
    """A small alarm chain of its own (an Alertmanager, a vmalert with the watchdog's group,
    and for VictoriaMetrics' death a VictoriaMetrics of its own) with a heartbeat receiver:
    once the heartbeat comes, one of its parts (`victim`, a process name) is killed
    (SIGKILL), and the time of the last heartbeat is taken once 100 s (more than the longest
    gap between two, 90 s) passed without one. Runs beside the rest of the test, which
    needs the first chain."""

    def __init__(self, procs, victim, start_chain):
        super().__init__(daemon=True)
        self.procs, self.victim, self.start_chain = procs, victim, start_chain
        self.receiver = Webhook()
        threading.Thread(target=self.receiver.serve_forever, daemon=True).start()
        self.killed = self.last_beat = None
        self.problem = ""

    def beats(self):
        return self.receiver.alerts("firing", alertname="Watchdog")

    def run(self):
        try:
            self.start_chain(self)
            if not eventually(lambda: len(self.beats()) >= 2, 240, 1):
                self.problem = "%d heartbeats before the kill" % len(self.beats())
                return
            self.procs.procs[self.victim].kill()
            self.killed = time.time()

            def stopped():
                got = self.beats()
                last = got[-1][0]
                return last if time.time() - max(last, self.killed) > 100 else None
            self.last_beat = eventually(stopped, 360, 2)
            if self.last_beat is None:
                self.problem = "still %d heartbeats after the kill" % len([b for b in self.beats() if b[0] > self.killed])
        except Exception as e:  # reported as the check's failure
            self.problem = repr(e)


def test_rules_copy(tmp):
    """The shipped rules with the value rules' `for` shortened (see the module's text)."""
    with open(os.path.join(ALERTS, "vesktx-rules.yml")) as f:
        text = f.read()
    short, n = re.subn(r"for: (10m|15m)\n", "for: 30s\n", text)
    assert n == 5, n  # errors, high, low, difference; the board without an expected list
    path = os.path.join(tmp, "rules.yml")
    with open(path, "w") as f:
        f.write(short)
    return path


def main():
    for prog in ["vesktx-board", "vesktx-limits", "fleetsim", "vesktx-recorder"]:
        if not os.access(os.path.join(BUILD, prog), os.X_OK):
            print("missing %s/%s: cmake --build %s --target vesktx-board vesktx-limits fleetsim vesktx-recorder"
                  % (BUILD, prog, BUILD))
            return 2
    faketime = faketime_library()
    if not faketime:
        print("missing libfaketimeMT.so.1 (Debian's faketime, scripts/setup)")
        return 2
    tmp = tempfile.mkdtemp(prefix="vesktx-alerts-e2e-")
    procs = Processes(tmp)
    webhook = Webhook()
    threading.Thread(target=webhook.serve_forever, daemon=True).start()
    heartbeat = Webhook()
    threading.Thread(target=heartbeat.serve_forever, daemon=True).start()
    stations = recorder = slow = None
    deaths = []
    started = time.time()
    try:
        ports = {k: free_port() for k in ["redis", "board", "udp", "limits", "vm", "vmalert", "am", "recorder"]}
        vm = "http://127.0.0.1:%d" % ports["vm"]
        am = "http://127.0.0.1:%d" % ports["am"]

        # Redis, the board, the fleet.
        p = procs.start("redis", ["redis-server", "--port", str(ports["redis"]), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", tmp])
        assert wait_listening(ports["redis"], p), "redis-server did not start"
        url_file = os.path.join(tmp, "redis.url")
        with open(url_file, "w") as f:
            f.write("redis://127.0.0.1:%d\n" % ports["redis"])
        # The expected list names a station that never runs: dead before the board started.
        expected_file = os.path.join(tmp, "stations.txt")
        with open(expected_file, "w") as f:
            f.write("e2e-dead\n")
        p = procs.start("board", [os.path.join(BUILD, "vesktx-board"), "--listen", "127.0.0.1:%d" % ports["board"],
                                  "--redis-url-file", url_file, "--udp", "127.0.0.1:%d" % ports["udp"],
                                  "--expected", expected_file])
        assert wait_listening(ports["board"], p), "the board did not start"
        fleet = [os.path.join(BUILD, "fleetsim"), "--url", "redis://127.0.0.1:%d" % ports["redis"], "--notify-only",
                 "--no-errors", "--workers", "2", "--duration-ms", "3600000"]
        procs.start("fleet-ok", fleet + ["--stations", "9000", "--prefix", "ok"])
        procs.start("fleet-cut", fleet + ["--stations", "1000", "--prefix", "cut"])
        # Stations with history streams (p2 is 22 in their records), and one whose wall
        # clock is 10 minutes slow: its history entries are stamped 10 minutes back.
        procs.start("fleet-rec", fleet + ["--stations", "3", "--prefix", "rec", "--history"])
        slow_env = dict(os.environ, LD_PRELOAD=faketime, FAKETIME="-600", FAKETIME_DONT_FAKE_MONOTONIC="1")
        procs.procs["fleet-slow"] = subprocess.Popen(
            fleet + ["--stations", "1", "--prefix", "slow", "--history"], env=slow_env, cwd=tmp,
            stdout=open(os.path.join(tmp, "fleet-slow.log"), "wb"), stderr=subprocess.STDOUT)
        slow = SlowDatagrams(ports["udp"], "slow0001", 600)
        slow.start()
        redis = Redis(ports["redis"])
        stations = Stations(redis)
        for code in ["e2e-stop", "e2e-flaky-1", "e2e-flaky-2", "e2e-flaky-3"]:
            stations.set(code, "flaky" if "flaky" in code else "normal")
        stations.start()

        # The limits and their program.
        limits_file = os.path.join(tmp, "limits.conf")
        with open(limits_file, "w") as f:
            f.write("# test limits\nhigh th2 70\nlow th2 20\nhigh p2 15 rec0001 slow0001\n")
        p = procs.start("limits", [os.path.join(BUILD, "vesktx-limits"), "--file", limits_file,
                                   "--listen", "127.0.0.1:%d" % ports["limits"]])
        assert wait_listening(ports["limits"], p), "vesktx-limits did not start"

        # VictoriaMetrics with the shipped scrape configuration (ports changed).
        with open(os.path.join(ALERTS, "scrape.yml")) as f:
            scrape = f.read().replace("127.0.0.1:8480", "127.0.0.1:%d" % ports["board"]) \
                             .replace("127.0.0.1:8481", "127.0.0.1:%d" % ports["limits"]) \
                             .replace("127.0.0.1:8482", "127.0.0.1:%d" % ports["recorder"])
        with open(os.path.join(tmp, "scrape.yml"), "w") as f:
            f.write(scrape)
        p = procs.start("vm", ["victoria-metrics", "-httpListenAddr=127.0.0.1:%d" % ports["vm"],
                               "-storageDataPath=" + os.path.join(tmp, "vm"), "-retentionPeriod=1d",
                               "-promscrape.config=" + os.path.join(tmp, "scrape.yml"),
                               "-search.latencyOffset=2s", "-loggerLevel=WARN"])
        assert wait_listening(ports["vm"], p), "victoria-metrics did not start"
        vm_url_file = os.path.join(tmp, "vm.url")
        with open(vm_url_file, "w") as f:
            f.write(vm + "\n")
        p = procs.start("recorder", [os.path.join(BUILD, "vesktx-recorder"), "--redis-url-file", url_file,
                                     "--vm-url-file", vm_url_file, "--listen", "127.0.0.1:%d" % ports["recorder"]])
        assert wait_listening(ports["recorder"], p), "vesktx-recorder did not start"
        recorder = Recorder(vm)
        recorder.set("e2e-hot", "th2", 60)
        recorder.set("e2e-warm", "th2", 65)
        recorder.start()

        # Alertmanager with the shipped configuration (the webhook's URL changed).
        with open(os.path.join(ALERTS, "alertmanager.yml")) as f:
            amconf = f.read().replace("http://127.0.0.1:9095/vesktx-alerts",
                                      "http://127.0.0.1:%d/alerts" % webhook.server_address[1]) \
                            .replace("http://127.0.0.1:9096/vesktx-heartbeat",
                                     "http://127.0.0.1:%d/heartbeat" % heartbeat.server_address[1])
        with open(os.path.join(tmp, "alertmanager.yml"), "w") as f:
            f.write(amconf)
        p = procs.start("am", ["prometheus-alertmanager", "--config.file=" + os.path.join(tmp, "alertmanager.yml"),
                               "--storage.path=" + os.path.join(tmp, "am"),
                               "--web.listen-address=127.0.0.1:%d" % ports["am"], "--cluster.listen-address="])
        assert wait_listening(ports["am"], p), "alertmanager did not start"

        # vmalert with the shipped rules (value rules' `for` shortened) and flags.
        p = procs.start("vmalert", ["vmalert", "-rule=" + test_rules_copy(tmp), "-datasource.url=" + vm, "-remoteWrite.url=" + vm,
                                    "-notifier.url=" + am, "-httpListenAddr=127.0.0.1:%d" % ports["vmalert"],
                                    "-datasource.queryStep=15s", "-datasource.queryTimeAlignment=false",
                                    "-configCheckInterval=10s", "-loggerLevel=WARN"])
        assert wait_listening(ports["vmalert"], p), "vmalert did not start"
        pids = {n: procs.procs[n].pid for n in ["limits", "vmalert", "vm", "am"]}

        # Three small chains, each losing one part while the rest runs: vmalert, its own
        # VictoriaMetrics, Alertmanager. Each one's heartbeat must stop.
        with open(os.path.join(ALERTS, "alertmanager.yml")) as f:
            amconf2 = f.read().replace("http://127.0.0.1:9095/vesktx-alerts", "http://127.0.0.1:9/unused")

        def start_chain(death):
            n = death.victim.split("-")[0]  # vmalert, vm or am: the chain's own name
            ports2 = {k: free_port() for k in ["am", "vmalert", "vm"]}
            datasource = vm
            if n == "vm":
                p = procs.start("vm-vm", ["victoria-metrics", "-httpListenAddr=127.0.0.1:%d" % ports2["vm"],
                                          "-storageDataPath=" + os.path.join(tmp, "vm-vm"), "-retentionPeriod=1d",
                                          "-loggerLevel=WARN"])
                assert wait_listening(ports2["vm"], p), "the chain's victoria-metrics did not start"
                datasource = "http://127.0.0.1:%d" % ports2["vm"]
            conf = os.path.join(tmp, "alertmanager-%s.yml" % n)
            with open(conf, "w") as f:
                f.write(amconf2.replace("http://127.0.0.1:9096/vesktx-heartbeat",
                                        "http://127.0.0.1:%d/heartbeat" % death.receiver.server_address[1]))
            p = procs.start("am-" + n, ["prometheus-alertmanager", "--config.file=" + conf,
                                        "--storage.path=" + os.path.join(tmp, "am-" + n),
                                        "--web.listen-address=127.0.0.1:%d" % ports2["am"], "--cluster.listen-address="])
            assert wait_listening(ports2["am"], p), "the chain's alertmanager did not start"
            # The shipped chain group alone (the watchdog and its neighbours): the first
            # vmalert writes the recorded series, this one has none to write.
            with open(os.path.join(tmp, "rules.yml")) as f:
                rules = f.read()
            chain = re.search(r"\n(  - name: vesktx-chain\n.*?)\n  - name: ", rules, re.S).group(1)
            with open(os.path.join(tmp, "rules-chain-%s.yml" % n), "w") as f:
                f.write("groups:\n" + chain + "\n")
            p = procs.start("vmalert-" + n, ["vmalert", "-rule=" + os.path.join(tmp, "rules-chain-%s.yml" % n),
                                             "-datasource.url=" + datasource,
                                             "-notifier.url=http://127.0.0.1:%d" % ports2["am"],
                                             "-httpListenAddr=127.0.0.1:%d" % ports2["vmalert"],
                                             "-datasource.queryStep=15s", "-datasource.queryTimeAlignment=false",
                                             "-loggerLevel=WARN"])
            assert wait_listening(ports2["vmalert"], p), "the chain's vmalert did not start"
        deaths += [ChainDeath(procs, victim, start_chain) for victim in ["vmalert-vmalert", "vm-vm", "am-am"]]
        for d in deaths:
            d.start()
        chain_started = time.time()

        # The fleet is up: every station fresh on the board, as VictoriaMetrics sees it.
        def fleet_fresh():
            r = vm_query(vm, 'vesktx_stations{job="vesktx-board",state="fresh"}')
            return r and float(r[0]["value"][1]) >= 10000
        check("the 10,000 stations fresh on the board, scraped by VictoriaMetrics", eventually(fleet_fresh, 120),
              str(vm_query(vm, 'vesktx_stations{job="vesktx-board"}')))
        note("set-up took %.0f s" % (time.time() - started))

        # --- One station stops; a value crosses its limit; the limits file changes. ---
        stations.set("e2e-stop", "stopped")
        time.sleep(0.5)
        last_cycle = stations.last["e2e-stop"]
        recorder.set("e2e-hot", "th2", 75)
        crossed = time.time()
        # At the same time, a changed limits file: e2e-warm (65) gets its own limit of 60.
        with open(limits_file + ".new", "w") as f:
            f.write("# test limits\nhigh th2 70\nhigh th2 60 e2e-warm\nlow th2 20\nhigh p2 15 rec0001 slow0001\n")
        os.replace(limits_file + ".new", limits_file)

        silent = eventually(lambda: webhook.alerts("firing", alertname="VesktxStationSilent", station="e2e-stop"), 180)
        if check("a stopped station: its silent alarm reaches the webhook", bool(silent)):
            t, n, a = silent[0]
            note("last cycle to the webhook: %.1f s (goal under 60 s)" % (t - last_cycle))
            check("the notification is the station's group, in English and Chinese",
                  n["groupLabels"] == {"station": "e2e-stop"} and "e2e-stop" in a["annotations"]["summary"]
                  and "无数据" in a["annotations"]["summary_zh"], json.dumps(n["groupLabels"]))

        hot = eventually(lambda: webhook.alerts("firing", alertname="VesktxValueHigh", station="e2e-hot"), 300)
        if check("a value over its limit for its `for`: the webhook has it", bool(hot)):
            t, n, a = hot[0]
            note("value crossing to the webhook, minus the rule's `for` (30 s here): %.1f s" % (t - crossed - 30))
            check("its labels name the value and the limit",
                  a["labels"].get("name") == "th2" and a["labels"].get("limit") == "70", json.dumps(a["labels"]))

        rec_hot = eventually(lambda: webhook.alerts("firing", alertname="VesktxValueHigh", station="rec0001"), 120)
        check("a value over its limit, written by the real recorder: the webhook has it", bool(rec_hot))
        # The recorder dies (SIGKILL: no goodbye); its alarm is checked further down, while
        # the rest runs.
        procs.procs["recorder"].kill()
        procs.procs.pop("recorder").wait()
        recorder_killed = time.time()

        warm = eventually(lambda: webhook.alerts("firing", alertname="VesktxValueHigh", station="e2e-warm"), 300)
        check("a changed limits file takes effect without a restart (e2e-warm over its own 60)",
              bool(warm) and warm[0][2]["labels"].get("limit") == "60")

        # The station comes back: one resolved notification.
        stations.set("e2e-stop", "normal")
        back = time.time()
        resolved = eventually(lambda: webhook.alerts("resolved", alertname="VesktxStationSilent", station="e2e-stop"), 180)
        if check("the station returns: a resolved notification follows", bool(resolved)):
            note("return to the resolved notification: %.1f s" % (resolved[0][0] - back))

        # A broken limits file is refused with its line and reason; the last good one stays.
        with open(limits_file + ".new", "w") as f:
            f.write("high th2 70\nhigh th2 60 e2e-warm\nlow th2 75\nhigh p2 15 rec0001 slow0001\n")
        os.replace(limits_file + ".new", limits_file)
        refused = eventually(lambda: "refused, line 3: low 75 is not below high 70 of line 1" in procs.log("limits"), 30)
        check("a broken limits file is refused in the log with its line and reason", refused,
              procs.log("limits")[-400:])
        notified = eventually(lambda: webhook.alerts("firing", alertname="VesktxLimitsRefused"), 120)
        check("... and as an alert naming the line and the reason",
              bool(notified) and notified[0][2]["labels"].get("line") == "3"
              and "low 75 is not below high 70" in notified[0][2]["annotations"]["summary"])
        kept = vm_query(vm, 'vesktx_limit{job="vesktx-limits",station="e2e-warm",kind="high"}')
        check("the last good limits stay in force", kept and kept[0]["value"][1] == "60", json.dumps(kept))
        with open(limits_file + ".new", "w") as f:
            f.write("high th2 70\nhigh th2 60 e2e-warm\nlow th2 20\nhigh p2 15 rec0001 slow0001\n")
        os.replace(limits_file + ".new", limits_file)
        ok_again = eventually(lambda: vm_query(vm, 'vesktx_limits_ok{job="vesktx-limits"} == 1'), 60)
        check("a corrected file is taken again", bool(ok_again))
        check("no program was restarted", all(procs.procs[n].pid == pid and procs.procs[n].poll() is None
                                              for n, pid in pids.items()))

        # --- The recorder killed: its alarm reaches the webhook and says why values are blind. ---
        rec_down = eventually(lambda: webhook.alerts("firing", alertname="VesktxRecorderDown"), 180)
        if check("the recorder killed: its alarm reaches the webhook", bool(rec_down)):
            t, n, a = rec_down[0]
            note("recorder killed to the webhook: %.1f s (goal within 2 minutes)" % (t - recorder_killed))
            check("... within 2 minutes", t - recorder_killed <= 120, "%.1f s" % (t - recorder_killed))
            check("... and it says that the value alarms cannot fire meanwhile",
                  "no high, low, difference or frozen alarm can fire" in a["annotations"]["description"]
                  and "数值报警失效" in a["annotations"]["summary_zh"], a["annotations"]["description"])

        # --- A station dead before the board started, known from the expected list. ---
        dead = eventually(lambda: webhook.alerts("firing", alertname="VesktxStationSilent", station="e2e-dead"), 60)
        check("a station of the expected list that never ran: its silent alarm reaches the webhook", bool(dead))

        # --- A station whose clock is 10 minutes slow, over its limit. ---
        clock = eventually(lambda: webhook.alerts("firing", alertname="VesktxStationClockWrong", station="slow0001"), 120)
        if check("a station 10 minutes slow: its clock alarm reaches the webhook", bool(clock)):
            t, n, a = clock[0]
            note("clock alarm %.0f s after the chain started, skew %s" % (t - chain_started, a["annotations"]["summary"]))
            check("... naming the skew, behind", re.search(r"off by -(599|600|601) s", a["annotations"]["summary"]),
                  a["annotations"]["summary"])
        check("... its value over the limit raises no value alarm (stamped 10 minutes back), as documented",
              not webhook.alerts(alertname="VesktxValueHigh", station="slow0001"))

        # Alertmanager alone: a silent station's value alert is held back by its silence.
        now = time.time()
        def am_alert(name, station, scope="station"):
            return {"labels": {"alertname": name, "station": station, "scope": scope, "severity": "warning"},
                    "annotations": {"summary": name}, "startsAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
                    "endsAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 300))}
        fetch(am + "/api/v2/alerts", json.dumps([am_alert("VesktxStationSilent", "inh-1"),
                                                am_alert("VesktxValueHigh", "inh-1")]).encode(), "POST",
             {"Content-Type": "application/json"})
        inh = eventually(lambda: [x for x in webhook.notifications if x[1]["groupLabels"].get("station") == "inh-1"], 60)
        check("Alertmanager: a silent station's value alert is held back",
              len(inh) == 1 and [a["labels"]["alertname"] for a in inh[0][1]["alerts"]] == ["VesktxStationSilent"],
              json.dumps([[a["labels"]["alertname"] for a in x[1]["alerts"]] for x in inh]))

        # --- 1,000 of 10,000 stations stop at once: one fleet notification, not 1,000. ---
        procs.stop("fleet-cut")
        cut_at = time.time()
        fleet_note = eventually(lambda: webhook.alerts("firing", alertname="VesktxFleetSilent"), 180)
        if check("1,000 of 10,000 stations stop: the fleet alarm reaches the webhook", bool(fleet_note)):
            note("last cycles to the fleet notification: %.1f s" % (fleet_note[0][0] - cut_at))
        # Wait until Alertmanager holds the per-station alerts (fired by vmalert, inhibited),
        # then past their group_wait.
        def inhibited_cut():
            q = urllib.parse.urlencode({"filter": 'alertname="VesktxStationSilent"', "active": "false",
                                        "silenced": "false", "inhibited": "true"})
            got = json.loads(fetch(am + "/api/v2/alerts?" + q))
            return len([a for a in got if a["labels"].get("station", "").startswith("cut")])
        held = eventually(lambda: inhibited_cut() >= 1000, 180)
        check("the 1,000 per-station silent alerts reach Alertmanager and are held back", held,
              "%d held" % inhibited_cut())
        time.sleep(15)
        cut_notes = webhook.alerts(station=lambda s: (s or "").startswith("cut"))
        fleet_notes = webhook.alerts(alertname="VesktxFleetSilent")
        check("one fleet notification, no per-station one",
              len(fleet_notes) == 1 and not cut_notes, "%d fleet, %d per-station" % (len(fleet_notes), len(cut_notes)))

        # Over the whole run.
        flaky = webhook.alerts(station=lambda s: (s or "").startswith("e2e-flaky"))
        check("stations missing one cycle in three fired nothing", not flaky, json.dumps([a for _, _, a in flaky])[:300])
        hot_firing = webhook.alerts("firing", alertname="VesktxValueHigh", station="e2e-hot")
        check("the value over its limit fired once", len(hot_firing) == 1, "%d notifications" % len(hot_firing))
        stop_firing = webhook.alerts("firing", alertname="VesktxStationSilent", station="e2e-stop")
        check("the stopped station fired once", len(stop_firing) == 1, "%d notifications" % len(stop_firing))
        stray = webhook.alerts(station=lambda s: (s or "").startswith("ok"))
        if stray:
            note("the machine was too loaded for fleetsim: %d alerts of running stations" % len(stray))
        check("no alarm from the 9,000 running stations", not stray)
        check("the watchdog never went to the alarms' webhook", not webhook.alerts(alertname="Watchdog"))

        # --- vmalert killed: the heartbeat stops (the second chain, killed meanwhile). ---
        beats = heartbeat.alerts("firing", alertname="Watchdog")
        if check("the heartbeat receiver gets the watchdog every minute or so", len(beats) >= 2,
                 "%d heartbeats" % len(beats)):
            gaps = [b[0] - a[0] for a, b in zip(beats, beats[1:])]
            note("heartbeats: %d, gaps %.0f to %.0f s" % (len(beats), min(gaps), max(gaps)))
        what = {"vmalert-vmalert": "vmalert", "vm-vm": "VictoriaMetrics", "am-am": "Alertmanager"}
        for d in deaths:
            d.join(400)
            name = what[d.victim]
            if check("%s killed: the heartbeat stops" % name, d.last_beat is not None, d.problem):
                after = d.last_beat - d.killed
                note("%s killed to the last heartbeat: %.1f s; the outside check alarms 150 to 210 s after that"
                     % (name, after))
                check("... within 2 minutes of the death", after <= 120, "%.1f s" % after)
    except AssertionError as e:
        check("set-up", False, str(e))
    finally:
        for t in [stations, recorder, slow]:
            if t:
                t.done.set()
        procs.stop_all()
        webhook.shutdown()
        heartbeat.shutdown()
        for d in deaths:
            d.receiver.shutdown()
        if failed:
            note("logs kept in " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed (%.0f s)" % (passed, failed, time.time() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    sys.exit(main())
