#!/usr/bin/env python3
"""Setup, install and uninstall of the real executable in a private home, end to end:
  * a downloaded copy opens setup; the page, driven by WebKitWebDriver, installs: the menu entry,
    the Desktop entry, the link scheme's default and the uninstall record appear, setup ends and
    the installed copy runs with --after-setup;
  * the same copy started with --uninstall opens setup in uninstall mode; the page removes
    everything: the home is as it was before the install, file for file, its cache included;
  * "--silent" on a clean home installs and starts the app without a setup window; again while
    the installed copy runs, that copy is ended and replaced.
Run under tests/gui/with-display.

    setup_app.py VORNA_EXECUTABLE ARTIFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from driver import Driver, INVOKE, alive, check, end, outcome, private_home, processes, wait_for

# The answer's text as the page reads it (the driver would hand an object back with its members in
# an order of its own).
ANSWER_TEXT = ("const done = arguments[arguments.length - 1];"
               "window.__VORNA__.invoke(arguments[0], arguments[1])"
               ".then(r => done(JSON.stringify(r)), e => done('error: ' + String(e)));")

exe, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)
APP_ID = "trade.vorna.desktop"


def snapshot(root):
    """Every file, folder and link under root with its bytes or target (links are not followed).
    Left out: dconf's cache, which GSettings keeps for every program of the session."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not (rel == ".cache" and d == "dconf")]
        if rel != ".":
            out[rel] = "folder"
        for name in dirs + files:
            path = os.path.join(folder, name)
            key = os.path.normpath(os.path.join(rel, name))
            if os.path.islink(path):
                out[key] = "link " + os.readlink(path)
            elif name in files:
                try:
                    with open(path, "rb") as f:
                        out[key] = f.read()
                except OSError:
                    out[key] = "unreadable"
    return out


def private_home_with_a_desktop(base):
    """driver.private_home, with a desktop folder holding the user's own file, a default browser,
    the empty folders other programs leave (the menu's, the icon theme's, the cache) and an icon
    folder that is a link into the user's own dotfiles."""
    home, env, download, installed = private_home(base, exe)
    os.makedirs(os.path.join(home, "Desktop"))
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DESKTOP_DIR="$HOME/Desktop"\n')
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ntext/html=browser.desktop\n")
    with open(os.path.join(home, "Desktop", "notes.txt"), "w") as f:
        f.write("mine")
    os.makedirs(os.path.join(home, ".local", "share", "applications"))
    os.makedirs(os.path.join(home, "dotfiles", "icons", "hicolor"))
    os.symlink("../../dotfiles/icons", os.path.join(home, ".local", "share", "icons"))
    os.makedirs(os.path.join(home, ".cache"))
    return home, env, download, installed


def processes_of(path):
    """(pid, argv) of every live process whose program is the file at path."""
    return [(pid, argv) for pid, _, argv in processes(lambda program: program == path)]


def setup_session(driver, binary, args):
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": binary, "args": args + ["--automation"]}}}}
    session = driver.call("POST", "/session", caps, timeout=90)["value"]
    return session.get("sessionId"), session


def page(driver, sid, script):
    return driver.call("POST", f"/session/{sid}/execute/sync", {"script": script, "args": []},
                       timeout=20).get("value")


def install_through_the_page(base):
    home, env, download, installed = private_home_with_a_desktop(base)
    before = snapshot(home)
    log = open(os.path.join(artifacts, "setup-app.log"), "ab")
    driver = Driver(env, log)
    try:
        sid, session = setup_session(driver, download, [])
        if not check("a downloaded copy opens setup", bool(sid), json.dumps(session)):
            return
        s = f"/session/{sid}"
        r = driver.call("POST", s + "/execute/async", {"script": ANSWER_TEXT, "args": ["setup_state", {}]})["value"]
        check("setup_state answers the version and the install mode, in this order",
              r == '{"version":"0.3.5","mode":"install"}', str(r))
        url = driver.call("GET", s + "/url")["value"]
        check("the window shows the setup page", url == "app://localhost/splash/setup.html", str(url))
        r = driver.call("POST", s + "/execute/async",
                        {"script": INVOKE, "args": ["take_link", {}]})["value"]
        check("setup has none of the application's commands",
              r == {"error": "command take_link not found"}, json.dumps(r))
        page(driver, sid, "document.getElementById('next').click(); return true")
        started = wait_for(lambda: [p for p in processes_of(installed) if "--after-setup" in p[1]], 40)
        check("the page installs and setup starts the installed copy with --after-setup",
              bool(started), str(processes_of(installed)))
        apps = os.path.join(home, ".local", "share", "applications")
        entry = os.path.join(apps, APP_ID + ".desktop")
        check("the menu entry runs the installed copy",
              os.path.isfile(entry) and f"Exec={installed} %u" in open(entry).read(), entry)
        check("the Desktop entry is there", os.path.isfile(os.path.join(home, "Desktop", APP_ID + ".desktop")))
        with open(os.path.join(home, ".config", "mimeapps.list")) as f:
            mime = f.read()
        check("the link scheme is registered", "x-scheme-handler/vorna=" in mime, mime)
        record = os.path.join(os.path.dirname(installed), "uninstall.json")
        check("the uninstall record names the uninstall command",
              os.path.isfile(record) and json.load(open(record))["UninstallString"] == f'"{installed}" --uninstall')
        setup_gone = wait_for(lambda: not processes_of(download), 15)
        check("setup ended after the launch", setup_gone, str(processes_of(download)))
        # The app writes its own state while it starts: the uninstall below has it to remove.
        data = [os.path.join(home, d, APP_ID) for d in (".config", ".local/share", ".cache")]
        wrote = wait_for(lambda: all(os.path.isdir(d) and os.listdir(d) for d in data), 20)
        check("the installed copy writes its state in its config, data and cache folders", wrote,
              str([d for d in data if not os.path.isdir(d)]))
        end([p for p, _ in processes_of(installed)])
    finally:
        driver.stop()

    # Uninstall through the page, from a copy that is not the installed one.
    driver = Driver(env, log)
    try:
        sid, session = setup_session(driver, download, ["--uninstall"])
        if not check("--uninstall opens setup", bool(sid), json.dumps(session)):
            return
        s = f"/session/{sid}"
        r = driver.call("POST", s + "/execute/async", {"script": ANSWER_TEXT, "args": ["setup_state", {}]})["value"]
        check("setup_state answers the version and the uninstall mode, in this order",
              r == '{"version":"0.3.5","mode":"uninstall"}', str(r))
        page(driver, sid, "document.getElementById('next').click(); return true")
        removed = wait_for(lambda: page(driver, sid, "return document.getElementById('status').textContent") == "Removed", 30)
        check("the page reports the removal", removed)
        check("the installed copy is gone", not os.path.exists(os.path.dirname(installed)))
        page(driver, sid, "document.getElementById('cancel').click(); return true")
        check("Close ends setup", wait_for(lambda: not processes_of(download), 15), str(processes_of(download)))
    finally:
        driver.stop()
    # Once setup has ended, its own work folder (its window's web data) is gone too.
    after = snapshot(home)
    added = sorted(set(after) - set(before))
    lost = sorted(set(before) - set(after))
    changed = sorted(k for k in before if k in after and before[k] != after[k])
    check("the home is as it was before the install", not added and not lost and not changed,
          f"added {added}, lost {lost}, changed {changed}")


def silent_install(base):
    home, env, download, installed = private_home_with_a_desktop(base)
    r = subprocess.run([download, "--silent"], env=env, timeout=60, capture_output=True)
    check("--silent ends with 0", r.returncode == 0, r.stderr.decode(errors="replace")[-2000:])
    first = wait_for(lambda: [p for p in processes_of(installed) if "--after-setup" in p[1]], 20)
    check("--silent installs and starts the installed copy", bool(first), str(processes_of(installed)))
    check("no setup window", not processes_of(download))
    if first:
        # An update while the installed copy runs: it is ended and replaced.
        old = first[0][0]
        r = subprocess.run([download, "/S", "--updater-marker"], env=env, timeout=60, capture_output=True)
        check("/S ends with 0", r.returncode == 0, r.stderr.decode(errors="replace")[-2000:])
        check("the running copy was ended", wait_for(lambda: not alive(old), 10))
        again = wait_for(lambda: [p for p in processes_of(installed) if p[0] != old], 20)
        check("the new copy runs", bool(again), str(processes_of(installed)))
    end([p for p, _ in processes_of(installed)])


def main():
    base = tempfile.mkdtemp(prefix="vorna-setup-e2e-")
    try:
        install_through_the_page(os.path.join(base, "page"))
        silent_install(os.path.join(base, "silent"))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
