#!/usr/bin/env python3
"""Secondary windows on the real app, driven through WebKitWebDriver: open_window twice gives one
window; the Discord sign-in goes out to a page on another local origin and comes back to the main
page, and its window closes and is not remembered; quit with three secondary windows open, one of
them with a title bar, and start again: all come back at their places and addresses, the one that
had a title bar (reopened without one) with its content where it was; relaunch starts a new process with the same
arguments and the windows come back again; a window saved on a monitor that is gone comes back
centred on the primary one. Run under tests/gui/with-display.

    windows_app.py VORNA_EXECUTABLE ARTIFACT_DIR
"""
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import urllib.parse

from driver import (Driver, INVOKE, alive, app_pid_of, check, end, install, new_session, outcome,
                    processes, sh, wait_for, windows_named)

exe, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)
SCREEN = (1600, 1000)  # tests/gui/with-display's screen


def one_window(pid, title):
    found = windows_named(pid, title)
    return found[0] if len(found) == 1 else None


def content_corner(pid, title):
    """Where the window's content (the client window) is on the screen, frame or not: (x, y)."""
    w = one_window(pid, title)
    if not w:
        return None
    rc, out = sh(f"xwininfo -id {w[0]}")
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
    return (int(x.group(1)), int(y.group(1))) if rc == 0 and x and y else None


def settled(read, limit=20):
    """What `read` answers once the window manager is done with the window: the same five reads in
    a row (a window just shown is re-managed for a moment)."""
    seen = []

    def same():
        seen.append(read())
        return seen[-1] if seen[-1] and seen[-5:] == [seen[-1]] * 5 else None
    return wait_for(same, limit)


def remembered(prefs_file):
    try:
        with open(prefs_file) as f:
            return [(w["label"], w["url"]) for w in json.load(f).get("windows", [])]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return None


def processes_of(installed):
    """Live processes running the installed copy."""
    return [pid for pid, _, _ in processes(lambda program: program == installed)]


class SignIn:
    """A sign-in page on another local origin: /signin sends the browser back to the app's return
    path on this origin, with the value given twice (the first one counts)."""

    def __init__(self, value):
        value_q = urllib.parse.quote_plus(value)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/signin"):
                    self.send_response(302)
                    self.send_header("Location", f"/app/discord?state=x&discord={value_q}&discord=second")
                    self.end_headers()
                    return
                body = b"<!doctype html><title>Back</title><p>signed in</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/signin"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chart(label, title, query):
    return {"label": label, "url": "/app/solo?" + query, "title": title, "width": 640,
            "height": 420, "minWidth": 400, "minHeight": 300, "noFrame": True}


class Session:
    def __init__(self, driver, installed):
        self.driver = driver
        self.sid, self.answer = new_session(driver, installed)
        self.s = f"/session/{self.sid}"
        self.pid = app_pid_of(driver, installed) if self.sid else None

    def invoke(self, command, args, timeout=60):
        return self.driver.call("POST", self.s + "/execute/async",
                                {"script": INVOKE, "args": [command, args]}, timeout=timeout)["value"]

    def script(self, text):
        return self.driver.call("POST", self.s + "/execute/sync", {"script": text, "args": []})["value"]

    def urls(self):
        """The address of every window the driver sees: {handle: address}. The driver is left on
        the window it was on (visiting them all would otherwise leave it on the last one, which can
        be the splash about to close)."""
        here = self.driver.call("GET", self.s + "/window")["value"]
        found = {}
        for handle in self.driver.call("GET", self.s + "/window/handles")["value"]:
            self.driver.call("POST", self.s + "/window", {"handle": handle})
            found[handle] = self.driver.call("GET", self.s + "/url")["value"]
        self.driver.call("POST", self.s + "/window", {"handle": here})
        return found

    def use_window(self, address):
        """Drive the window showing `address`; False when there is none."""
        for handle, url in self.urls().items():
            if url == address:
                self.driver.call("POST", self.s + "/window", {"handle": handle})
                return True
        return False

    def end(self):
        self.driver.call("DELETE", self.s, timeout=15)


def move(pid, title, x, y):
    """Moves the window titled `title` to (x, y); answers it once it is there. A move the window
    manager dropped (one that came while it was still handling the window) is asked again."""
    def there():
        w = one_window(pid, title)
        if w and w[1:3] != (x, y):
            sh(f"xdotool windowmove {w[0]} {x} {y}")
        return w if w and w[1:3] == (x, y) else None
    return wait_for(there, 5, step=0.25)


def run(home):
    installed, env, prefs_file = install(exe, home)
    state_file = os.path.join(os.path.dirname(prefs_file), ".window-state.json")
    log = open(os.path.join(artifacts, "windows-app.log"), "wb")
    driver = Driver(env, log)
    sign_in = SignIn("tok en/1")
    pids = set()
    try:
        # ---- first start: open twice, the Discord return, two windows placed, quit ----------
        first = Session(driver, installed)
        if not check("a session on the installed copy", bool(first.sid and first.pid),
                     json.dumps(first.answer)):
            return
        pids.add(first.pid)
        r = first.invoke("open_window", chart("vorna-one", "One", "chart=1"))
        check("open_window answers null", r == {"ok": None}, json.dumps(r))
        r = first.invoke("open_window", chart("vorna-one", "One", "chart=other"))
        check("open_window again answers null", r == {"ok": None}, json.dumps(r))
        check("open_window twice gives one window", bool(wait_for(lambda: one_window(first.pid, "One"), 15)),
              str(windows_named(first.pid, "One")))
        r = first.invoke("open_window", {**chart("main", "x", "a"), "label": "main"})
        check("a label of the app is refused", r == {"error": "not a label of ours"}, json.dumps(r))

        to = urllib.parse.quote(sign_in.url, safe="")
        r = first.invoke("open_window", {"label": "vorna-discord", "url": "/app/discord/start/?to=" + to,
                                         "title": "Discord", "width": 480, "height": 560,
                                         "minWidth": 320, "minHeight": 200, "noFrame": False})
        check("the sign-in window opens", r == {"ok": None}, json.dumps(r))
        value = wait_for(lambda: first.script(
            "const e = document.getElementById('discord-value'); return e.className.includes('ok') ? e.textContent : null;"), 20)
        check("the main page gets the first returned value", value == "tok en/1", str(value))
        check("the sign-in window closes", bool(wait_for(lambda: windows_named(first.pid, "Discord") == [], 10)))
        check("the sign-in window is not remembered",
              wait_for(lambda: remembered(prefs_file) == [("vorna-one", "app://localhost/app/solo?chart=1")], 5),
              str(remembered(prefs_file)))

        r = first.invoke("open_window", chart("vorna-two", "Two", "chart=2"))
        check("a second window opens", r == {"ok": None} and bool(wait_for(lambda: one_window(first.pid, "Two"), 15)),
              json.dumps(r))
        one = move(first.pid, "One", 40, 50)
        two = move(first.pid, "Two", 700, 320)
        if not check("the window manager moved both windows", bool(one and two), f"{one} {two}"):
            return
        # A window with a title bar: it comes back without one, its content where it was.
        r = first.invoke("open_window", {**chart("vorna-three", "Three", "chart=3"), "noFrame": False})
        three = settled(lambda: content_corner(first.pid, "Three"))
        if not check("a window with a title bar opens", r == {"ok": None} and bool(three),
                     f"{json.dumps(r)} {three}"):
            return
        sh(f"import -window root {os.path.join(artifacts, 'windows-1-open.png')}")
        first.invoke("quit", {}, timeout=15)
        check("quit ends the app", wait_for(lambda: not alive(first.pid), 15))
        first.end()

        # ---- second start: both windows back at their places and addresses ------------------
        second = Session(driver, installed)
        if not check("a second session", bool(second.sid and second.pid), json.dumps(second.answer)):
            return
        pids.add(second.pid)
        for title, was in (("One", one), ("Two", two)):
            now = wait_for(lambda: one_window(second.pid, title), 40)
            check(f"window {title} comes back where it was", bool(now) and now[1:3] == was[1:3], f"{was} then {now}")
        now = wait_for(lambda: one_window(second.pid, "Three"), 40) and settled(
            lambda: content_corner(second.pid, "Three"))
        check("the window that had a title bar has its content where it was", now == three,
              f"{three} then {now}")
        urls = wait_for(lambda: (lambda u: u if len(u) >= 4 else None)(second.urls()), 20) or {}
        check("all come back at their addresses",
              {f"app://localhost/app/solo?chart={n}" for n in (1, 2, 3)} <= set(urls.values()),
              str(urls))
        sh(f"import -window root {os.path.join(artifacts, 'windows-2-restored.png')}")

        # ---- relaunch: a new process, the same arguments, the windows back ------------------
        args_before = cmdline(second.pid)
        # Asked from a window that stays: the splash may still be up and close under the call.
        second.use_window("app://localhost/app/solo?chart=1")
        try:
            asked = second.invoke("relaunch", {}, timeout=5)  # answers nothing when it works
        except OSError as e:  # the driver's call timed out: the command was taken and answers nothing
            asked = f"no answer ({e})"
        check("relaunch ends this process", wait_for(lambda: not alive(second.pid), 15),
              f"the page's call gave {asked!r}; the process is {'alive' if alive(second.pid) else 'gone'}")
        new = wait_for(lambda: [p for p in processes_of(installed) if p not in pids], 15)
        if not check("relaunch starts a new process", bool(new), str(processes_of(installed))):
            return
        pid = new[0]
        pids.add(pid)
        check("with the same arguments", cmdline(pid) == args_before, f"{args_before} then {cmdline(pid)}")
        for title, was in (("One", one), ("Two", two)):
            now = wait_for(lambda: one_window(pid, title), 40)
            check(f"window {title} is back after the relaunch", bool(now) and now[1:3] == was[1:3],
                  f"{was} then {now}")
        # Ended for good before the next start, or that start would hand over to it.
        end([pid])
        # The session's browser is gone with the old process: a fresh driver drives the next start.
        driver.stop()
        driver = Driver(env, log)

        # ---- a monitor that is gone: back on the primary, centred ---------------------------
        with open(state_file) as f:
            saved = json.load(f)
        saved["vorna-two"].update(x=5000, y=4000)
        with open(state_file, "w") as f:
            json.dump(saved, f)
        third = Session(driver, installed)
        if not check("a third session", bool(third.sid and third.pid), json.dumps(third.answer)):
            return
        pids.add(third.pid)
        want = ((SCREEN[0] - 1280) // 2, (SCREEN[1] - 800) // 2, 1280, 800)
        now = wait_for(lambda: (lambda w: w if w and w[1:] == want else None)(one_window(third.pid, "Two")), 40)
        check("a window saved off screen comes back centred on the primary monitor at 1280 x 800",
              bool(now), f"{one_window(third.pid, 'Two')}, wanted {want}")
        sh(f"import -window root {os.path.join(artifacts, 'windows-3-back-on-screen.png')}")
        third.invoke("quit", {}, timeout=15)
        wait_for(lambda: not alive(third.pid), 15)
        third.end()
    finally:
        sign_in.close()
        driver.stop()
        end([pid for pid in pids | set(processes_of(installed)) if alive(pid)])
        log.close()


home = tempfile.mkdtemp(prefix="vorna-windows-")
try:
    run(home)
except Exception as e:  # a broken run is a failure, with its reason
    check("the run", False, repr(e))
finally:
    shutil.rmtree(home, ignore_errors=True)

sys.exit(outcome())
