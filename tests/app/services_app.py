#!/usr/bin/env python3
"""The opener and notifications on the real app, end to end through WebKitWebDriver: the terminal's
page opens an https address (the user's default browser here is a script that writes down its
arguments) and is refused a javascript: one; it sends a notification, which the desktop's
notification service (tests/gui/notification_host) shows; the main window is minimised and a click
on the notification brings it back with the focus. Run under tests/gui/with-display.

    services_app.py VORNA_EXECUTABLE ARTIFACT_DIR NOTIFICATION_HOST
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from driver import (Driver, INVOKE, app_pid_of, check, end, install, new_session, outcome, sh, wait_for,
                    windows_named)

exe, artifacts, host_exe = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(artifacts, exist_ok=True)


def default_browser(home, env):
    """Makes a script the user's application for https addresses; the file it writes to."""
    record = os.path.join(home, "opened.txt")
    script = os.path.join(home, "browser.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{record}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n")
    return record


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


class NotificationHost:
    """The desktop's notification service; `notified` collects what it was asked to show."""

    def __enter__(self):
        self.proc = subprocess.Popen([host_exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the notification host did not start")
        self.notified = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("notified "):
                self.notified.append(line.strip().split(" ", 2)[1:])

    def click(self, notification_id):
        self.proc.stdin.write(f"click {notification_id}\n")
        self.proc.stdin.flush()

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main_window(pid):
    """The X window id of the app's main window (the 1440 pixel wide one), or None."""
    return next((w[0] for w in windows_named(pid, "VORNA", visible=False) if w[3] == 1440), None)


def run(home):
    installed, env, _ = install(exe, home)
    opened = default_browser(home, env)
    log = open(os.path.join(artifacts, "services-app.log"), "wb")
    driver = Driver(env, log)
    app_pid = None
    try:
        with NotificationHost() as host:
            sid, session = new_session(driver, installed)
            if not check("a session on the installed copy", bool(sid), json.dumps(session)):
                return
            app_pid = app_pid_of(driver, installed)
            s = f"/session/{sid}"
            site = "app://localhost/app/"
            for handle in driver.call("GET", s + "/window/handles")["value"]:
                driver.call("POST", s + "/window", {"handle": handle})
                url = driver.call("GET", s + "/url")["value"]
                if isinstance(url, str) and url.startswith(site):
                    break
            check("the session drives the terminal", isinstance(url, str) and url.startswith(site),
                  str(url))

            def invoke(command, args):
                return driver.call("POST", s + "/execute/async",
                                   {"script": INVOKE, "args": [command, args]})["value"]

            r = invoke("plugin:opener|open_url", {"url": "https://example.com/a b?q=1"})
            check("open_url answers null", r == {"ok": None}, json.dumps(r))
            check("the default browser gets the address, in one piece",
                  wait_for(lambda: lines_of(opened), 10) == ["https://example.com/a%20b?q=1"],
                  str(lines_of(opened)))
            r = invoke("plugin:opener|open_url", {"url": "javascript:alert(1)"})
            check("a javascript: address is refused", r == {
                "error": "cannot open javascript:alert(1): only https, http and mailto addresses "
                         "are opened"}, json.dumps(r))

            r = invoke("plugin:notification|is_permission_granted", {})
            check("notifications are available", r == {"ok": True}, json.dumps(r))
            r = invoke("plugin:notification|notify",
                       {"options": {"title": "Price alert", "body": "BTC crossed 100k"}})
            check("notify answers null", r == {"ok": None}, json.dumps(r))
            check("the notification service shows it",
                  wait_for(lambda: host.notified, 5) == [["1", "Price alert|BTC crossed 100k"]],
                  str(host.notified))

            wid = wait_for(lambda: main_window(app_pid), 10) if app_pid else None
            if not check("the main window is on screen", bool(wid)):
                return
            sh(f"xdotool windowminimize {wid}")
            iconic = wait_for(lambda: "Iconic" in sh(f"xprop -id {wid} WM_STATE")[1], 10)
            check("the main window is minimised", bool(iconic))
            host.click(1)
            back = wait_for(lambda: "Normal" in sh(f"xprop -id {wid} WM_STATE")[1], 10)
            check("a click on the notification brings the main window back", bool(back))
            active = wait_for(lambda: sh("xdotool getactivewindow")[1].strip() == wid, 10)
            check("with the focus", bool(active), sh("xdotool getactivewindow")[1])
            sh(f"import -window root '{os.path.join(artifacts, 'services-app.png')}'")
            driver.call("DELETE", s)
    finally:
        left = [app_pid] if app_pid is not None else driver.children()
        driver.stop()
        end(left)
        log.close()


home = tempfile.mkdtemp(prefix="vorna-services-")
try:
    run(home)
except Exception as e:  # a broken run fails, it does not hang
    check("the run", False, repr(e))
finally:
    shutil.rmtree(home, ignore_errors=True)
sys.exit(outcome())
