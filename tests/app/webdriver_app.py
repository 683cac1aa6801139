#!/usr/bin/env python3
"""End to end through WebKitWebDriver on the real app: the driver starts the installed copy (in a
private home) with --automation; the session's window is the terminal's "main"; a script calls
commands through window.__VORNA__ (an allowed one, one that stores the theme, a refused one); the
theme reaches desktop.json; a screenshot; the session ends and takes the app with it. Second
starts of the installed copy with a link hand it over and end, and the running page gets each link
as its "deep-link" event (the program path of a start is never one). Run under
tests/gui/with-display.

    webdriver_app.py VORNA_EXECUTABLE ARTIFACT_DIR
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from driver import Driver, INVOKE, alive, app_pid_of, check, end, install, new_session, outcome, wait_for

exe, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)


def stored_theme(prefs_file):
    try:
        with open(prefs_file) as f:
            return json.load(f).get("theme")
    except (OSError, ValueError):
        return None


SITE = "app://localhost/app/"


def drive_main(driver, s):
    """Points the session at the main window, whose page is the terminal (the splash's is
    /splash/), and answers that window's address."""
    url = driver.call("GET", s + "/url")["value"]
    if not (isinstance(url, str) and url.startswith(SITE)):
        for handle in driver.call("GET", s + "/window/handles")["value"]:
            driver.call("POST", s + "/window", {"handle": handle})
            url = driver.call("GET", s + "/url")["value"]
            if isinstance(url, str) and url.startswith(SITE):
                break
    return url


def run(home):
    installed, env, prefs_file = install(exe, home)
    log = open(os.path.join(artifacts, "webdriver-app.log"), "wb")
    driver = Driver(env, log)
    app_pid = None
    try:
        sid, session = new_session(driver, installed)
        if not check("a session on the installed copy", bool(sid), json.dumps(session)):
            return
        app_pid = app_pid_of(driver, installed)
        check("the driver started the installed copy", app_pid is not None, str(driver.children()))
        s = f"/session/{sid}"

        url = drive_main(driver, s)
        check("the session drives the main window", isinstance(url, str) and url.startswith(SITE), str(url))

        def invoke(command, args):
            return driver.call("POST", s + "/execute/async",
                               {"script": INVOKE, "args": [command, args]})["value"]

        r = invoke("take_link", {})
        check("take_link answers null with no link waiting", r == {"ok": None}, json.dumps(r))
        r = invoke("set_theme", {"theme": "dark"})
        check("set_theme answers null", r == {"ok": None}, json.dumps(r))
        r = invoke("setup_state", {})
        check("a setup command is unknown in application mode",
              r == {"error": "command setup_state not found"}, json.dumps(r))
        r = invoke("tv_launch", {})
        check("a missing argument reads as every command's does",
              r == {"error": "invalid args `restart` for command `tv_launch`: missing required key `restart`"},
              json.dumps(r))
        r = invoke("set_theme", {})
        check("set_theme without a theme is refused with a text",
              isinstance(r, dict) and isinstance(r.get("error"), str) and r["error"] != "", json.dumps(r))
        theme = wait_for(lambda: stored_theme(prefs_file), 5)
        check("desktop.json holds the theme", theme == "dark", f"{prefs_file}: {theme}")

        shot = driver.call("GET", s + "/screenshot")["value"]
        png = base64.b64decode(shot) if isinstance(shot, str) else b""
        with open(os.path.join(artifacts, "webdriver-app-main.png"), "wb") as f:
            f.write(png)
        check("a screenshot of the main window", png.startswith(b"\x89PNG"), json.dumps(shot)[:300])

        answer = driver.call("DELETE", s)
        # Ending the session closes the app's windows; when the app has already taken its
        # window down by then, the driver answers "no such window" for it. Either way the session
        # is over, and the next check sees the app end with it.
        value = answer.get("value", "x")
        ended = value is None or (isinstance(value, dict) and value.get("error") == "no such window")
        check("the session ends", ended, json.dumps(answer))
        if app_pid is not None:
            gone = wait_for(lambda: not alive(app_pid), 15)
            check("the app ends with the session", gone, f"process {app_pid} still runs")
    finally:
        left = [app_pid] if app_pid is not None else driver.children()
        driver.stop()
        end(left)  # whatever the driver left behind, by its process id
        log.close()


HEAR_LINKS = ("window.__links = [];"
              "window.__VORNA__.listen('deep-link', e => window.__links.push(e.payload));"
              "return true;")


def run_second_start_with_a_link(home):
    """The running app's page gets the link of a second start as its "deep-link" event: the second
    start hands its arguments over and ends; its program path, even one that reads as a link, is
    not a link."""
    installed, env, _ = install(exe, home)
    log = open(os.path.join(artifacts, "webdriver-app-link.log"), "wb")
    driver = Driver(env, log)
    app_pid = None
    try:
        sid, session = new_session(driver, installed)
        if not check("a session for the links", bool(sid), json.dumps(session)):
            return
        app_pid = app_pid_of(driver, installed)
        s = f"/session/{sid}"
        url = drive_main(driver, s)
        if not check("the session drives the main window for the links",
                     isinstance(url, str) and url.startswith(SITE), str(url)):
            return

        def script(text):
            return driver.call("POST", s + "/execute/sync", {"script": text, "args": []})["value"]

        check("the page listens for deep links", script(HEAR_LINKS) is True)
        heard = lambda: script("return window.__links;")

        def second_start(argv):
            log.flush()
            p = subprocess.run(argv, executable=installed, env=env, stdout=log, stderr=log, timeout=60)
            return p.returncode

        first = "vorna://open/chart?symbol=BTCUSD&interval=15"
        code = second_start([installed, first])
        check("a second start with a link hands it over and ends with status 0", code == 0, str(code))
        got = wait_for(lambda: heard() == [first], 20)
        check("the page gets the link as one deep-link event", got, json.dumps(heard()))

        # A start whose program path reads as a link: only the link after it reaches the page.
        second = "VORNA://open/chart?symbol=ETHUSD"
        code = second_start(["vorna://the-program-path", second])
        check("a second start named like a link hands over and ends with status 0", code == 0, str(code))
        got = wait_for(lambda: len(heard() or []) >= 2, 20)
        check("the page gets only the link after the program path", got and heard() == [first, second],
              json.dumps(heard()))
        check("the app keeps running", app_pid is not None and alive(app_pid))
        driver.call("DELETE", s, timeout=20)
    finally:
        left = [app_pid] if app_pid is not None else driver.children()
        driver.stop()
        end(left)
        log.close()


# A TradingView that starts but never opens its DevTools port: a launch waits its whole 25 s.
SILENT_TRADINGVIEW = """#!/bin/sh
echo $$ > "$(dirname "$0")/pid"
while :; do sleep 1; done
"""

START_ONLY = ("const done = arguments[arguments.length - 1];"
              "window.__launch = window.__VORNA__.invoke('tv_launch', {restart: false});"
              "window.__status = window.__VORNA__.invoke('tv_status', {});"
              "done(true);")


def run_quit_while_busy(home):
    """Quit while a launch waits for TradingView and a status queues: the app ends soon and
    cleanly instead of waiting out the launch or crashing on what it already took apart."""
    installed, env, _ = install(exe, home)
    tv_dir = os.path.join(env["LOCALAPPDATA"], "TradingView")
    os.makedirs(tv_dir)
    with open(os.path.join(tv_dir, "TradingView.exe"), "w") as f:
        f.write(SILENT_TRADINGVIEW)
    os.chmod(os.path.join(tv_dir, "TradingView.exe"), 0o755)
    log_path = os.path.join(artifacts, "webdriver-app-quit.log")
    log = open(log_path, "wb")
    driver = Driver(env, log)
    app_pid = None
    try:
        sid, session = new_session(driver, installed)
        if not check("a session for the quit", bool(sid), json.dumps(session)):
            return
        app_pid = app_pid_of(driver, installed)
        s = f"/session/{sid}"
        r = driver.call("POST", s + "/execute/async", {"script": START_ONLY, "args": []})["value"]
        check("a launch and a status are under way", r is True, json.dumps(r))
        started = wait_for(lambda: os.path.exists(os.path.join(tv_dir, "pid")), 15)
        check("the launch started TradingView and waits for its port", started)
        t0 = time.monotonic()
        driver.call("POST", s + "/execute/async", {"script": INVOKE, "args": ["quit", {}]}, timeout=20)
        gone = app_pid is not None and wait_for(lambda: not alive(app_pid), 10)
        check("the app ends within 10 s of the quit, not after the launch's 25 s", gone,
              f"still running after {time.monotonic() - t0:.1f} s")
        log.flush()
        with open(log_path, "rb") as f:
            text = f.read().decode(errors="replace")
        broken = [m for m in ("terminate called", "Segmentation", "AddressSanitizer", "Aborted") if m in text]
        check("the app ended without a crash", not broken, ", ".join(broken))
        driver.call("DELETE", s, timeout=10)
    finally:
        left = [app_pid] if app_pid is not None else driver.children()
        driver.stop()
        for pid in left:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        try:
            with open(os.path.join(tv_dir, "pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        log.close()


for scenario in (run, run_second_start_with_a_link, run_quit_while_busy):
    home = tempfile.mkdtemp(prefix="vorna-webdriver-")
    try:
        scenario(home)
    except Exception as e:  # a broken run is a failure, with its reason
        check("the run " + scenario.__name__, False, repr(e))
    finally:
        shutil.rmtree(home, ignore_errors=True)

sys.exit(outcome())
