"""Driving the installed app through WebKitWebDriver: a driver on a free port, the installed copy
in a private home, a session on it, the app's process, and calling commands from the page; and
what every end-to-end script shares: its checks and their outcome, a shell command."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


_checks = {"passed": 0, "failed": 0}


def check(name, ok, detail=""):
    """Prints one check's outcome and counts it; answers `ok`."""
    _checks["passed" if ok else "failed"] += 1
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)
    return ok


def outcome():
    """Prints the count and answers the exit status: 1 when a check failed or none ran."""
    print(f"{_checks['passed']} passed, {_checks['failed']} failed")
    return 1 if _checks["failed"] or not _checks["passed"] else 0


def sh(cmd):
    """A shell command's exit status and standard output."""
    p = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    return p.returncode, p.stdout


def wait_for(pred, limit=30.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes(match):
    """(pid, program, argv) of every live process whose program file (as /proc names it) passes
    match(path). A child the app has forked and not yet replaced by another program (a web process
    on its way) looks like the app for that moment: one whose parent is listed is left out."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or not alive(int(name)):
            continue
        try:
            program = os.path.realpath(f"/proc/{name}/exe")
            if not match(program):
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
            with open(f"/proc/{name}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            found.append((int(name), program, argv, parent))
        except (OSError, ValueError, IndexError):
            pass
    pids = {pid for pid, _, _, _ in found}
    return [(pid, program, argv) for pid, program, argv, parent in found if parent not in pids]


def windows_named(pid, title, visible=True):
    """Top-level windows of process `pid` titled `title` (only those on screen unless `visible` is
    False): [(id, x, y, width, height)]."""
    shown = "--onlyvisible " if visible else ""
    rc, out = sh(f"xdotool search --all {shown}--pid {pid} --name '^{re.escape(title)}$'")
    found = []
    for wid in out.split():
        rc, geo = sh(f"xdotool getwindowgeometry {wid}")
        m = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)", geo, re.S)
        if m:
            found.append((wid, *map(int, m.groups())))
    return found


def private_home(base, exe):
    """A home of its own under `base`, with its own temporary folder, and the setup program `exe`
    downloaded into it: (home, env, download, installed). The environment names no per-user
    folder but HOME, as on a fresh account; `installed` is where setup puts the app."""
    home, temp = os.path.join(base, "home"), os.path.join(base, "tmp")
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(temp)
    env = {k: v for k, v in os.environ.items()
           if k not in ("LOCALAPPDATA", "APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME")}
    env.update(HOME=home, TMPDIR=temp, VORNA_WINDOW_EFFECT="none")
    download = os.path.join(base, "download", "vorna-setup")
    os.makedirs(os.path.dirname(download))
    shutil.copy2(exe, download)
    installed = os.path.join(home, ".local", "share", "Programs", "VORNA", "vorna")
    return home, env, download, installed


def end(pids):
    """SIGTERM to each, up to 10 s for them to go, then SIGKILL to what is left and up to 5 s
    more: they are gone when this returns (unless a kill could not end them)."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    wait_for(lambda: not any(alive(p) for p in pids), 10)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    wait_for(lambda: not any(alive(p) for p in pids), 5)


class Driver:
    """A WebKitWebDriver on a free port, with the app's environment passed through to the app."""

    def __init__(self, env, log):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=log, stderr=log)
        up = wait_for(lambda: self._status_ok(), 10)
        if not up:
            raise RuntimeError("WebKitWebDriver did not answer /status")

    def _status_ok(self):
        try:
            self.call("GET", "/status", timeout=2)
            return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def children(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def install(exe, home):
    """The installed copy in a private home, and the environment that makes it the installed one."""
    local = os.path.join(home, "local")
    config = os.path.join(home, "config")
    target = os.path.join(local, "Programs", "VORNA")
    os.makedirs(target)
    os.makedirs(config)
    installed = os.path.join(target, "vorna")
    shutil.copy2(exe, installed)
    env = dict(os.environ, LOCALAPPDATA=local, APPDATA=config, XDG_CONFIG_HOME=config,
               XDG_DATA_HOME=local, VORNA_WINDOW_EFFECT="none")
    return installed, env, os.path.join(config, "trade.vorna.desktop", "desktop.json")


INVOKE = ("const done = arguments[arguments.length - 1];"
          "window.__VORNA__.invoke(arguments[0], arguments[1])"
          ".then(r => done({ok: r}), e => done({error: String(e)}));")


def new_session(driver, installed):
    """A WebDriver session on the installed copy started with --automation: (session, its answer)."""
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": installed, "args": ["--automation"]}}}}
    session = driver.call("POST", "/session", caps, timeout=90)["value"]
    return session.get("sessionId"), session


def app_pid_of(driver, installed):
    """The driver's child that runs the installed copy, or None."""
    return next((p for p in driver.children() if os.path.realpath(f"/proc/{p}/exe") == installed), None)
