#!/usr/bin/env python3
"""The real app on a real display: the splash, then the terminal; start minimised; the close
button to the tray and the tray (over D-Bus) back; the tray's Quit with the geometry kept; the
window coming back where it was, and from off screen. Run under tests/gui/with-display.

    app_gui.py VORNA_EXECUTABLE ARTIFACT_DIR [SCENARIO...]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from driver import check, outcome, sh, wait_for, windows_named

exe, artifacts, tray_host_exe = sys.argv[1], sys.argv[2], sys.argv[3]
only = set(sys.argv[4:])
os.makedirs(artifacts, exist_ok=True)


def close(wid):
    """The window manager's close (Alt+F4 in openbox), as the user's close button sends it."""
    sh(f"xdotool windowactivate --sync {wid} key --clearmodifiers alt+F4")


def screenshot(name):
    path = os.path.join(artifacts, name + ".png")
    sh(f"import -window root {path}")
    return path


class App:
    """One installed copy of VORNA in a private home, started with the given arguments."""

    def __init__(self, home, prefs=None, args=(), env=None):
        self.home = home
        local = os.path.join(home, "local")
        self.config = os.path.join(home, "config")
        install = os.path.join(local, "Programs", "VORNA")
        os.makedirs(install, exist_ok=True)
        os.makedirs(self.config, exist_ok=True)
        self.exe = os.path.join(install, "vorna")
        if not os.path.exists(self.exe):
            shutil.copy2(exe, self.exe)
        self.state_dir = os.path.join(self.config, "trade.vorna.desktop")
        if prefs is not None:
            os.makedirs(self.state_dir, exist_ok=True)
            with open(os.path.join(self.state_dir, "desktop.json"), "w") as f:
                json.dump(prefs, f)
        e = dict(os.environ, LOCALAPPDATA=local, APPDATA=self.config, XDG_CONFIG_HOME=self.config,
                 XDG_DATA_HOME=local, VORNA_WINDOW_EFFECT="none")
        e.update(env or {})
        self.log = open(os.path.join(home, "app.log"), "ab")
        self.proc = subprocess.Popen([self.exe, *args], env=e, stdout=self.log, stderr=self.log)

    def windows(self):
        """Visible top-level windows of this process: [(id, x, y, width, height)]."""
        return windows_named(self.proc.pid, "VORNA")

    def splash(self):
        return next((w for w in self.windows() if w[3] == 720), None)

    def main(self):
        return next((w for w in self.windows() if w[3] >= 1000), None)

    def tray(self, method, *args):
        name = f"org.kde.StatusNotifierItem-{self.proc.pid}-1"
        return sh(f"gdbus call --session --dest {name} --object-path /StatusNotifierItem "
                  f"--method org.kde.StatusNotifierItem.{method} {' '.join(args)}")

    def tray_property(self, name):
        item = f"org.kde.StatusNotifierItem-{self.proc.pid}-1"
        return sh(f"gdbus call --session --dest {item} --object-path /StatusNotifierItem "
                  f"--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem {name}")

    def menu_click(self, text):
        name = f"org.kde.StatusNotifierItem-{self.proc.pid}-1"
        base = f"gdbus call --session --dest {name} --object-path /MenuBar "
        rc, layout = sh(base + "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'")
        m = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(text) + "'>", layout)
        if not m:
            return 1, layout
        return sh(base + f"--method com.canonical.dbusmenu.Event {m.group(1)} clicked '<0>' 0")

    def exited(self, limit):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.exited(5) is None:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def scenario(fn):
    if not only or fn.__name__ in only:
        home = tempfile.mkdtemp(prefix="vorna-app-")
        try:
            fn(home)
        except Exception as e:  # a broken scenario fails, the others still run
            check(fn.__name__, False, repr(e))
        finally:
            shutil.rmtree(home, ignore_errors=True)
    return fn


@scenario
def splash_then_main(home):
    app = App(home)
    try:
        splash = wait_for(app.splash, 30)
        check("the splash shows itself", bool(splash))
        check("the main window is hidden while the splash shows", app.main() is None)
        # The picture of the splash is its last one before the reveal, when the ident's letters
        # have grown in: taken again until the main window comes, each kept when the main window
        # was still hidden after it was taken.
        shots = 0
        end = time.monotonic() + 40
        while splash and time.monotonic() < end:
            taken = screenshot("1-splash.part")
            if app.main() is not None:
                break
            os.replace(taken, os.path.join(artifacts, "1-splash.png"))
            shots += 1
        if os.path.exists(os.path.join(artifacts, "1-splash.part.png")):
            os.remove(os.path.join(artifacts, "1-splash.part.png"))
        main = wait_for(app.main, 40)
        check("the main window appears", bool(main))
        check("the splash was pictured before the reveal", not splash or shots > 0)
        if main:
            screenshot("2-main")
            check("the main window is 1440 x 900", main[3:] == (1440, 900), str(main))
            rc, icons = sh(f"xprop -len 4000000 -id {main[0]} _NET_WM_ICON")
            check("the main window carries the app's icon", "Icon (256 x 256)" in icons
                  and "Icon (32 x 32)" in icons, icons[:200])
        check("the splash closes after the reveal", wait_for(lambda: app.splash() is None, 10))
        # The link handler's desktop entry names the icon, which is in the user's icon theme.
        app_id = "trade.vorna.desktop"
        local = os.path.join(home, "local")
        with open(os.path.join(local, "applications", app_id + "-url-handler.desktop")) as f:
            entry = f.read()
        check("the desktop entry names the app's icon", f"\nIcon={app_id}\n" in entry, entry)
        themed = os.path.join(local, "icons", "hicolor", "256x256", "apps", app_id + ".png")
        with open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.abspath(__file__)))), "ui", "icon.png"), "rb") as f:
            bundled = f.read()
        check("the icon it names is installed", os.path.exists(themed)
              and open(themed, "rb").read() == bundled, themed)
    finally:
        app.stop()


@scenario
def start_minimised(home):
    # The start-up timeline (VORNA_TIMINGS) in the app's log says when the terminal is ready,
    # which windows were shown and each reveal of the main window.
    app = App(home, prefs={"prefs": {"startMinimized": True}}, env={"VORNA_TIMINGS": "1"})
    try:
        item = f"org.kde.StatusNotifierItem-{app.proc.pid}-1"
        tray_up = wait_for(lambda: sh(f"gdbus introspect --session --dest {item} "
                                      "--object-path /StatusNotifierItem")[0] == 0, 30)
        check("the tray item is on the bus", bool(tray_up))
        log = os.path.join(home, "app.log")
        timeline = lambda: open(log, errors="replace").read()
        # Ready ends the splash; where start minimised were not kept, the app would be revealed
        # before the timeline marks the end.
        check("the splash ends", bool(wait_for(lambda: "splash ended" in timeline(), 30)),
              timeline()[-2000:])
        check("no window shows with start minimised", app.windows() == [], str(app.windows()))
        before = timeline()
        check("the app was not revealed", "main revealed" not in before, before[-2000:])
        app.tray("Activate", "0", "0")
        check("the tray's left click brings the terminal", bool(wait_for(app.main, 15)))
        shown = [line for line in before.splitlines() if line.endswith(": shown")]
        check("no window was shown before the click", shown == [], str(shown))
        check("the click is the one reveal", timeline().count("main revealed") == 1, timeline()[-2000:])
    finally:
        app.stop()


def close_to_tray_with_a_host(home):
    app = App(home)
    try:
        main = wait_for(app.main, 40)
        if not check("the main window appears", bool(main)):
            return
        rc, pixmap = app.tray_property("IconPixmap")
        check("the tray item shows the app's icon", rc == 0 and "(256, 256, [byte" in pixmap,
              pixmap[:200])
        close(main[0])
        check("closing hides to the tray", wait_for(lambda: app.main() is None, 10))
        check("the app keeps running", app.proc.poll() is None)
        rc, _ = app.tray("Activate", "0", "0")
        check("Activate answers", rc == 0)
        back = wait_for(app.main, 10)
        check("Activate brings it back", bool(back))
        if not back:
            return
        close(back[0])
        wait_for(lambda: app.main() is None, 10)
        rc, out = app.menu_click("Open VORNA")
        check("the menu's Open brings it back", rc == 0 and bool(wait_for(app.main, 10)), out)
        rc, out = app.menu_click("Quit")
        check("the menu's Quit ends the app with status 0", rc == 0 and app.exited(15) == 0, out)
        state = os.path.join(app.state_dir, ".window-state.json")
        check("quitting saved the geometry", os.path.exists(state))
    finally:
        app.stop()


class TrayHost:
    """A panel on the session bus: a StatusNotifierWatcher with a host, so the tray is shown."""

    def __enter__(self):
        self.proc = subprocess.Popen([tray_host_exe], stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("the tray host did not start")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@scenario
def close_to_tray_and_back(home):
    with TrayHost():
        close_to_tray_with_a_host(home)


@scenario
def close_without_a_tray_minimises(home):
    app = App(home)
    try:
        main = wait_for(app.main, 40)
        if not check("the main window appears", bool(main)):
            return
        close(main[0])
        check("with no tray shown, closing minimises the window",
              wait_for(lambda: app.main() is None, 10) and app.proc.poll() is None)
        wid = main[0]
        rc, state = sh(f"xprop -id {wid} WM_STATE")
        check("the window is iconic, not withdrawn", "Iconic" in state, state)
        rc, _ = app.tray("Activate", "0", "0")
        check("Activate brings it back", rc == 0 and bool(wait_for(app.main, 10)))
        with open(os.path.join(home, "app.log"), "rb") as f:
            log = f.read().decode(errors="replace")
        check("the app says once why", log.count("no tray is shown on this desktop") == 1, log[-500:])
    finally:
        app.stop()


@scenario
def second_start_hands_over(home):
    app = App(home)
    try:
        main = wait_for(app.main, 40)
        if not check("the main window appears", bool(main)):
            return
        close(main[0])
        wait_for(lambda: app.main() is None, 10)
        second = App(home, args=["vorna://open/chart"])
        check("a second start hands over and ends with status 0", second.exited(15) == 0)
        second.log.close()
        check("the first instance comes to the front", bool(wait_for(app.main, 10)))
        check("the first instance keeps running", app.proc.poll() is None)
    finally:
        app.stop()


@scenario
def geometry_comes_back(home):
    app = App(home)
    try:
        main = wait_for(app.main, 40)
        if not check("the main window appears", bool(main)):
            return
        sh(f"xdotool windowmove {main[0]} 60 40")
        def moved_main():
            now = app.main()
            return now if now and now[1:3] != main[1:3] else None
        moved = wait_for(moved_main, 5)
        if not check("the window manager moved the window", bool(moved)):
            return
        app.menu_click("Quit")
        app.exited(15)
    finally:
        app.stop()
    again = App(home)
    try:
        main = wait_for(again.main, 40)
        check("the window-state file restores the position",
              bool(main) and abs(main[1] - moved[1]) <= 2 and abs(main[2] - moved[2]) <= 2,
              f"{moved} then {main}")
        again.menu_click("Quit")
        again.exited(15)
    finally:
        again.stop()
    # A position saved on a monitor that is gone: the window comes back on screen.
    state = os.path.join(again.state_dir, ".window-state.json")
    with open(state) as f:
        saved = json.load(f)
    saved["main"].update(x=5000, y=4000)
    with open(state, "w") as f:
        json.dump(saved, f)
    third = App(home)
    try:
        main = wait_for(third.main, 40)
        ok = bool(main) and 0 <= main[1] < 1600 and 0 <= main[2] < 1000
        check("an off-screen position is brought back", ok, str(main))
        if main:
            screenshot("3-back-on-screen")
    finally:
        third.stop()


sys.exit(outcome())
