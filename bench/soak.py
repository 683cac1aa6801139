#!/usr/bin/env python3
"""The soak benchmark: the real app for a long run, and what its UI process holds before and after.

The installed copy runs in a private home, started by WebKitWebDriver with --automation (as the
end-to-end tests start it), with a tray host on the session bus and the TradingView stand-in
(tests/tv-substitute) where the app looks for TradingView. The run is a number of rounds; each
round, from the main window's page, makes its share of
  - commands through window.__VORNA__.invoke (a loop command, a framework command, in batches),
  - events to the page (the page emits them; every local page and native listener gets them; the
    page counts what it heard),
  - hide/show and minimise/restore cycles (the page closes its window into the tray and minimises
    it; the tray's Activate brings it back each time),
  - TradingView commands against the stand-in (status, charts, levels),
and then the UI process's resident memory (VmRSS), open descriptors and threads are read. The
first round is the warm-up. Printed: the figures after the warm-up and at the end, the growth,
the least-squares slope of RSS over the rounds after the warm-up, and the goal (< 5 MiB growth, no
descriptor or thread growth). At the end the terminal's web process is killed (-9) a few times and
the time until the app has its page loaded again is printed (goal < 2 s). Exit
status 1 when a goal is missed or work failed.

Run under tests/gui/with-display, from the project root:

    tests/gui/with-display python3 bench/soak.py BUILD/vorna BUILD/tests/gui/tray_host \\
        [--commands 100000] [--events 10000] [--cycles 1000] [--tv 600] [--rounds 11] [--kills 2]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
from driver import Driver, app_pid_of, install, new_session, sh, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COMMANDS = """
const done = arguments[arguments.length - 1];
const [n, width] = arguments;
const api = window.__VORNA__;
const kinds = [['take_link', {}], ['plugin:app|version', {}]];
let ok = 0, err = 0, last = '';
(async () => {
  for (let i = 0; i < n; i += width) {
    const batch = [];
    for (let j = i; j < Math.min(n, i + width); j++) {
      const [cmd, args] = kinds[j % kinds.length];
      batch.push(api.invoke(cmd, args).then(() => ok++, (e) => { err++; last = String(e); }));
    }
    await Promise.all(batch);
  }
  done({ok, err, last});
})();
"""

EVENTS = """
const done = arguments[arguments.length - 1];
const [n, width] = arguments;
const api = window.__VORNA__;
if (!window.__soak) {
  window.__soak = {heard: 0};
  api.listen('soak-ping', () => { window.__soak.heard++; });
}
const start = window.__soak.heard;
const pad = 'x'.repeat(200);
let err = 0, last = '';
(async () => {
  for (let i = 0; i < n; i += width) {
    const batch = [];
    for (let j = i; j < Math.min(n, i + width); j++)
      batch.push(api.emit('soak-ping', {i: j, pad}).catch((e) => { err++; last = String(e); }));
    await Promise.all(batch);
  }
  const until = Date.now() + 10000;
  while (window.__soak.heard - start < n - err && Date.now() < until)
    await new Promise((r) => setTimeout(r, 10));
  done({heard: window.__soak.heard - start, err, last});
})();
"""

WINDOW = """
const done = arguments[arguments.length - 1];
window.__VORNA__.window[arguments[0]]().then(() => done({ok: true}), (e) => done({error: String(e)}));
"""

TV = """
const done = arguments[arguments.length - 1];
const [n] = arguments;
const api = window.__VORNA__;
let ok = 0, err = 0, last = '';
const note = (p) => p.then(() => ok++, (e) => { err++; last = String(e); });
(async () => {
  let chart = null;
  for (let i = 0; i < n; i += 3) {
    await note(api.invoke('tv_status', {}));
    await note(api.invoke('tv_charts', {}).then((c) => { chart = c.charts[0] || chart; }));
    if (!chart) { err++; last = 'no chart listed'; continue; }
    await note(api.invoke('tv_set_levels', {tab: chart.tab, chartId: chart.id, levels: [
      {key: 'soak', price: 100 + (i % 50), text: 'soak ' + i, color: '#22aa66', width: 1, style: 0}]}));
  }
  done({ok, err, last});
})();
"""


def figures(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kib = int(status["VmRSS"].split()[0])
    threads = int(status["Threads"].strip())
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"rss_mib": rss_kib / 1024.0, "fds": fds, "threads": threads}


def slope(points):
    """Least-squares slope of y over x: [(x, y)]."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


class Soak:
    def __init__(self, args, home):
        self.args = args
        installed, env, _ = install(args.exe, home)
        local = env["LOCALAPPDATA"]
        if args.tv:
            tv = os.path.join(local, "TradingView")
            os.makedirs(tv)
            os.symlink(os.path.join(ROOT, "tests", "tv-substitute", "TradingView.exe"),
                       os.path.join(tv, "TradingView.exe"))
            env["TV_SUB_TMP"] = os.path.join(home, "tv-sub")
        self.tray = subprocess.Popen([args.tray_host], stdout=subprocess.PIPE)
        if self.tray.stdout.readline().strip() != b"ready":
            raise RuntimeError("the tray host did not start")
        if args.kills:
            env["VORNA_TIMINGS"] = "1"  # the page loads are marked on standard error
        self.log_path = os.path.join(home, "soak-app.log")
        self.log = open(self.log_path, "wb")
        self.driver = Driver(env, self.log)
        sid, session = new_session(self.driver, installed)
        if not sid:
            raise RuntimeError("no WebDriver session: " + json.dumps(session))
        self.s = f"/session/{sid}"
        self.pid = app_pid_of(self.driver, installed)
        if not self.pid:
            raise RuntimeError("the app's process was not found")
        self.totals = {"commands_ok": 0, "commands_failed": 0, "events_heard": 0, "events_failed": 0,
                       "cycles": 0, "window_failed": 0, "tray_failed": 0, "tv_ok": 0, "tv_failed": 0}
        self.last_errors = {}
        self.observed = False
        self._to_main()

    def _to_main(self):
        site = "app://localhost/app/"
        def on_main():
            url = self.driver.call("GET", self.s + "/url")["value"]
            if isinstance(url, str) and url.startswith(site):
                return True
            for handle in self.driver.call("GET", self.s + "/window/handles")["value"]:
                self.driver.call("POST", self.s + "/window", {"handle": handle})
                url = self.driver.call("GET", self.s + "/url")["value"]
                if isinstance(url, str) and url.startswith(site):
                    return True
            return False
        if not wait_for(on_main, 30, 0.5):
            raise RuntimeError("the session found no main window")

    def run(self, script, *args, timeout=600):
        value = self.driver.call("POST", self.s + "/execute/async",
                                 {"script": script, "args": list(args)}, timeout=timeout)["value"]
        if not isinstance(value, dict):
            raise RuntimeError("the page answered " + json.dumps(value)[:300])
        return value

    def main_shown(self):
        rc, out = sh(f"xdotool search --onlyvisible --pid {self.pid} --name '^VORNA$'")
        return rc == 0 and bool(out.split())

    def tray_activate(self):
        name = f"org.kde.StatusNotifierItem-{self.pid}-1"
        rc, _ = sh(f"gdbus call --session --dest {name} --object-path /StatusNotifierItem "
                   "--method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null 2>&1")
        if rc:
            self.totals["tray_failed"] += 1

    def window(self, action):
        r = self.run(WINDOW, action, timeout=30)
        if "error" in r:
            self.totals["window_failed"] += 1
            self.last_errors["window"] = r["error"]

    def round(self, commands, events, cycles, tv):
        if commands:
            r = self.run(COMMANDS, commands, 50)
            self.totals["commands_ok"] += r["ok"]
            self.totals["commands_failed"] += r["err"]
            if r["err"]:
                self.last_errors["commands"] = r["last"]
        if events:
            r = self.run(EVENTS, events, 50)
            self.totals["events_heard"] += r["heard"]
            self.totals["events_failed"] += r["err"]
            if r["err"]:
                self.last_errors["events"] = r["last"]
        if cycles and not self.observed:
            self.observed = True
            self.window("close")
            hidden = wait_for(lambda: not self.main_shown(), 10)
            self.tray_activate()
            back = wait_for(self.main_shown, 10)
            print(f"one cycle observed: hidden {bool(hidden)}, back {bool(back)}", flush=True)
            if not (hidden and back):
                self.totals["window_failed"] += 1
        for _ in range(cycles):
            self.window("close")  # into the tray
            self.tray_activate()  # shown and focused again
            self.window("minimize")
            self.tray_activate()  # restored
            self.totals["cycles"] += 1
        if tv:
            r = self.run(TV, tv)
            self.totals["tv_ok"] += r["ok"]
            self.totals["tv_failed"] += r["err"]
            if r["err"]:
                self.last_errors["tv"] = r["last"]

    def web_processes(self):
        """The app's WebKitWebProcess children (the name is cut to 15 characters)."""
        out = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.find("(") + 1:stat.rfind(")")]
            state, ppid = stat[stat.rfind(")") + 2:].split()[:2]
            if name == "WebKitWebProces" and int(ppid) == self.pid and state != "Z":
                out.append(int(pid))
        return out

    def age_ms(self):
        """The app's age in ms as its timeline counts it (boot-time clock minus its start)."""
        with open(f"/proc/{self.pid}/stat") as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        return time.clock_gettime(time.CLOCK_BOOTTIME) * 1e3 - ticks * 1e3 / os.sysconf("SC_CLK_TCK")

    def kill_and_time(self):
        """Kills (-9) the main window's web process (the only one once the splash is gone) and
        answers the ms until the app has the terminal's page loaded again (its timeline's "window
        main: page loaded", at which the page is told). The WebDriver session ends with the
        process it drove, so this comes last."""
        wait_for(lambda: len(self.web_processes()) == 1, 30)  # the splash has closed
        victims = self.web_processes()
        if len(victims) != 1:
            raise RuntimeError(f"expected one web process, found {victims}")
        killed_at = self.age_ms()
        os.kill(victims[0], 9)
        def loaded_again():
            with open(self.log_path, "rb") as f:
                text = f.read().decode(errors="replace")
            for m in re.finditer(r"timings +([0-9.]+) ms  window main: page loaded", text):
                if float(m.group(1)) > killed_at:
                    return float(m.group(1)) - killed_at
            return None
        took = wait_for(loaded_again, 30, 0.02)
        if took is None:
            raise RuntimeError("the page was not loaded again within 30 s")
        return took

    def stop(self):
        self.driver.stop()
        self.tray.terminate()
        self.tray.wait(timeout=5)
        self.log.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("exe")
    p.add_argument("tray_host")
    p.add_argument("--commands", type=int, default=100000)
    p.add_argument("--events", type=int, default=10000)
    p.add_argument("--cycles", type=int, default=1000)
    p.add_argument("--tv", type=int, default=600, help="TradingView commands (0: no stand-in)")
    p.add_argument("--kills", type=int, default=2,
                   help="web-process kills after the run, each timed until the page is loaded again")
    p.add_argument("--rounds", type=int, default=11, help="rounds, the first of them the warm-up")
    args = p.parse_args()
    home = tempfile.mkdtemp(prefix="vorna-soak-")
    soak = None
    try:
        soak = Soak(args, home)
        if args.tv:
            r = soak.run("const d = arguments[arguments.length - 1];"
                         "window.__VORNA__.invoke('tv_launch', {restart: false})"
                         ".then(v => d({ok: v}), e => d({error: String(e)}));", timeout=90)
            print("tv_launch:", json.dumps(r)[:200], flush=True)
            wait_for(lambda: soak.run("const d = arguments[arguments.length - 1];"
                                      "window.__VORNA__.invoke('tv_charts', {})"
                                      ".then(v => d({ok: v}), e => d({error: String(e)}));"
                                      ).get("ok"), 60, 1)
        n = args.rounds
        share = lambda total: -(-total // n)  # noqa: E731
        samples = []
        started = time.monotonic()
        for i in range(n):
            t0 = time.monotonic()
            soak.round(share(args.commands), share(args.events), share(args.cycles), share(args.tv))
            f = figures(soak.pid)
            samples.append(f)
            print(f"round {i}{' (warm-up)' if i == 0 else ''}: {time.monotonic() - t0:6.1f} s  "
                  f"RSS {f['rss_mib']:7.1f} MiB  fds {f['fds']:4d}  threads {f['threads']:3d}", flush=True)
        took = time.monotonic() - started
        warm, end = samples[0], samples[-1]
        rss_slope = slope([(i, s["rss_mib"]) for i, s in enumerate(samples) if i > 0])
        growth = end["rss_mib"] - warm["rss_mib"]
        print()
        print(f"run: {took:.0f} s, {n} rounds; totals {json.dumps(soak.totals)}")
        if soak.last_errors:
            print("last errors:", json.dumps(soak.last_errors)[:600])
        print(f"after warm-up: RSS {warm['rss_mib']:.1f} MiB, {warm['fds']} fds, {warm['threads']} threads")
        print(f"at the end:    RSS {end['rss_mib']:.1f} MiB, {end['fds']} fds, {end['threads']} threads")
        print(f"RSS growth {growth:+.1f} MiB (slope {rss_slope:+.2f} MiB per round), "
              f"fds {end['fds'] - warm['fds']:+d}, threads {end['threads'] - warm['threads']:+d}")
        good = growth < 5 and end["fds"] <= warm["fds"] and end["threads"] <= warm["threads"]
        expected_events = share(args.events) * n
        worked = (soak.totals["commands_failed"] == 0 and soak.totals["events_heard"] >= expected_events
                  and soak.totals["window_failed"] == 0 and soak.totals["tray_failed"] == 0)
        print(f"goal (< 5 MiB, no fd or thread growth): {'met' if good else 'MISSED'}; "
              f"work: {'all answered' if worked else 'FAILURES'}")
        back = []
        for _ in range(args.kills):
            back.append(soak.kill_and_time())
        if back:
            print("kill -9 of the terminal's web process -> its page loaded again (and told): " +
                  ", ".join(f"{b:.0f} ms" for b in back) + " (goal < 2000 ms)")
        return 0 if good and worked and all(b < 2000 for b in back) else 1
    finally:
        if soak:
            soak.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
