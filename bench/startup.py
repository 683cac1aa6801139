#!/usr/bin/env python3
"""Start-up of VORNA against a bare WebKitGTK program showing the same pages.

    python3 bench/startup.py --vorna BUILD/vorna --bare BUILD/bench/bare_webkit [--rounds 5]

The script starts its own display (Xvfb 1920x1080 with openbox, and a private D-Bus session
bus), does one unmeasured warm-up start of each program (so both read their files from the page
cache), then runs N rounds, each starting (a) VORNA, installed into a fresh private home and run
from there, and (b) bare_webkit on a copy of ui/ (served under bare://localhost/), one after the other.

What is measured, for each start (clock: time.monotonic, from just before the fork):
  splash    the first window of the process that is 720x440 becomes viewable AND its pixels are
            not all one colour. A window mapped with only its background colour does not count;
            the splash page's grain and corner texts make its first painted frame non-uniform.
            Read straight from the X server (XGetImage through libX11), polled every 5 ms.
  main      a window of the process at least 1000 px wide becomes viewable with non-uniform
            pixels. Both programs end their splash as a user would: once the splash is painted,
            the script focuses it and presses Enter (XTest) every 50 ms. VORNA's Continue button
            takes Enter once the terminal page reported ready; bare_webkit takes Enter once the
            terminal page has finished loading. So "main" holds up to ~50 ms of that polling in
            both columns.
  ui rss    VmRSS of the process itself, 2 s after the main window showed (the splash window and
            its web process are gone by then in both programs).
  web rss   VmRSS summed over the process's WebKitWebProcess descendants at the same moment
            (the network process is not counted).
Medians over the rounds and the ratios VORNA / bare are printed; the goals are <= 1.10 for the
times and <= 1.15 for the RSS figures.
"""
import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# --- a little Xlib through ctypes ---------------------------------------------------------------

X = ctypes.CDLL("libX11.so.6")
XTST = ctypes.CDLL("libXtst.so.6")
Window = ctypes.c_ulong
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = Window
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XInternAtom.restype = ctypes.c_ulong
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                         ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
X.XFree.argtypes = [ctypes.c_void_p]
X.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


X.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
X.XGetImage.restype = ctypes.POINTER(XImage)
X.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
X.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
X.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
X.XKeysymToKeycode.restype = ctypes.c_ubyte
X.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
XTST.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# A window can go away between two requests; its errors are expected and ignored.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
X.XSetErrorHandler(ERROR_HANDLER)

IS_VIEWABLE, Z_PIXMAP, XK_RETURN, REVERT_TO_PARENT = 2, 2, 0xFF0D, 2


class Display:
    def __init__(self, name):
        self.dpy = X.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + name)
        self.root = X.XDefaultRootWindow(self.dpy)
        self.pid_atom = X.XInternAtom(self.dpy, b"_NET_WM_PID", 0)
        self.enter = X.XKeysymToKeycode(self.dpy, XK_RETURN)

    def children(self, w):
        root, parent = Window(), Window()
        kids = ctypes.POINTER(Window)()
        n = ctypes.c_uint()
        if not X.XQueryTree(self.dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                            ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            X.XFree(kids)
        return out

    def pid_of(self, w):
        t, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if X.XGetWindowProperty(self.dpy, w, self.pid_atom, 0, 1, 0, 0, ctypes.byref(t), ctypes.byref(fmt),
                                ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        pid = None
        if data.value and n.value == 1 and fmt.value == 32:
            pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
        if data.value:
            X.XFree(data)
        return pid

    def viewable_windows(self, pid):
        """[(window, width, height)] of the process's viewable windows, top-level and framed."""
        found, todo = [], [(self.root, 0)]
        while todo:
            w, depth = todo.pop()
            for c in self.children(w):
                if self.pid_of(c) == pid:
                    a = XWindowAttributes()
                    if X.XGetWindowAttributes(self.dpy, c, ctypes.byref(a)) and a.map_state == IS_VIEWABLE:
                        found.append((c, a.width, a.height))
                elif depth < 2:
                    todo.append((c, depth + 1))
        return found

    def painted(self, w, width, height):
        """True when the window's pixels are not all one colour."""
        img = X.XGetImage(self.dpy, w, 0, 0, width, height, 0xFFFFFFFF, Z_PIXMAP)
        if not img:
            return False
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                return True  # not expected on Xvfb -screen 24; any image counts
            row = im.width * 4
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            blank = raw[0:4] * im.width
            for y in range(0, im.height, 4):  # every 4th row is plenty to see a painted page
                if raw[y * im.bytes_per_line:y * im.bytes_per_line + row] != blank:
                    return True
            return False
        finally:
            X.XDestroyImage(img)

    def press_enter(self, w):
        X.XSetInputFocus(self.dpy, w, REVERT_TO_PARENT, 0)
        XTST.XTestFakeKeyEvent(self.dpy, self.enter, 1, 0)
        XTST.XTestFakeKeyEvent(self.dpy, self.enter, 0, 0)
        X.XSync(self.dpy, 0)


# --- processes ----------------------------------------------------------------------------------

def vm_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        out += kids
        todo += kids
    return out


def web_rss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{p}/exe")) == "WebKitWebProcess":
                total += vm_rss_kib(p)
        except OSError:
            pass
    return total


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(display, argv, env, limit=60.0):
    """Starts argv and returns (splash s, main s, ui rss KiB, web rss KiB)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    splash_at = main_at = None
    last_enter = 0.0
    try:
        while main_at is None:
            now = time.monotonic()
            if now - t0 > limit:
                raise RuntimeError(f"{argv[0]}: no main window within {limit:.0f} s")
            if proc.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with status {proc.returncode}")
            for w, width, height in display.viewable_windows(proc.pid):
                if splash_at is None and (width, height) == (720, 440) and display.painted(w, width, height):
                    splash_at = time.monotonic() - t0
                if width >= 1000 and display.painted(w, width, height):
                    main_at = time.monotonic() - t0
                    if splash_at is None:
                        raise RuntimeError(f"{argv[0]}: the main window showed before a painted splash")
                if splash_at is not None and (width, height) == (720, 440) \
                        and main_at is None and now - last_enter >= 0.05:
                    display.press_enter(w)
                    last_enter = now
            time.sleep(0.005)
        time.sleep(2.0)
        return splash_at, main_at, vm_rss_kib(proc.pid), web_rss_kib(proc.pid)
    finally:
        stop(proc)


# --- the run ------------------------------------------------------------------------------------

def start_display(work):
    fd_path = os.path.join(work, "display")
    with open(fd_path, "w") as out:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0", "1920x1080x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(out.fileno(),),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        with open(fd_path) as f:
            name = f.read().strip()
        if name:
            return xvfb, ":" + name
        time.sleep(0.1)
    xvfb.kill()
    raise RuntimeError("Xvfb did not start")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vorna", required=True, help="the built vorna executable")
    ap.add_argument("--bare", required=True, help="the built bare_webkit executable")
    ap.add_argument("--ui", default=os.path.join(REPO, "ui"), help="the ui/ folder (default: the repo's)")
    ap.add_argument("--rounds", type=int, default=5)
    opts = ap.parse_args()
    if opts.rounds < 1:
        ap.error("--rounds must be at least 1")
    for path in (opts.vorna, opts.bare):
        if not os.access(path, os.X_OK):
            ap.error(f"{path} is not an executable file")

    work = tempfile.mkdtemp(prefix="vorna-startup-")
    helpers = []
    try:
        xvfb, name = start_display(work)
        helpers.append(xvfb)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        helpers.append(bus)
        base_env = dict(os.environ, DISPLAY=name, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip(),
                        NO_AT_BRIDGE="1", GTK_USE_PORTAL="0", GDK_BACKEND="x11", VORNA_WINDOW_EFFECT="none")
        wm = subprocess.Popen(["openbox"], env=base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.append(wm)
        for _ in range(100):
            if subprocess.run(["xprop", "-display", name, "-root", "_NET_SUPPORTING_WM_CHECK"],
                              capture_output=True, text=True).stdout.find("window id") >= 0:
                break
            time.sleep(0.1)
        display = Display(name)

        ui = os.path.join(work, "ui")
        for page in ("splash", "app"):
            shutil.copytree(os.path.join(opts.ui, page), os.path.join(ui, page))
        first_copy = os.path.join(work, "vorna")
        shutil.copy2(opts.vorna, first_copy)

        def vorna_run(i):
            home = os.path.join(work, f"home-vorna-{i}")
            local = os.path.join(home, "local")
            target = os.path.join(local, "Programs", "VORNA")
            os.makedirs(target)
            os.link(first_copy, os.path.join(target, "vorna"))
            env = dict(base_env, HOME=home, LOCALAPPDATA=local, APPDATA=os.path.join(home, "config"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=local,
                       XDG_CACHE_HOME=os.path.join(home, "cache"))
            return measure(display, [os.path.join(target, "vorna")], env)

        def bare_run(i):
            home = os.path.join(work, f"home-bare-{i}")
            env = dict(base_env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "local"), XDG_CACHE_HOME=os.path.join(home, "cache"))
            return measure(display, [opts.bare, ui], env)

        vorna_run("warm")
        bare_run("warm")
        rows = {"vorna": [], "bare": []}
        for i in range(opts.rounds):
            rows["vorna"].append(vorna_run(i))
            rows["bare"].append(bare_run(i))
            v, b = rows["vorna"][-1], rows["bare"][-1]
            print(f"round {i + 1}: vorna splash {v[0]:.3f} s main {v[1]:.3f} s ui {v[2] / 1024:.1f} MiB "
                  f"web {v[3] / 1024:.1f} MiB | bare splash {b[0]:.3f} s main {b[1]:.3f} s "
                  f"ui {b[2] / 1024:.1f} MiB web {b[3] / 1024:.1f} MiB", flush=True)

        med = {k: [statistics.median(r[j] for r in rows[k]) for j in range(4)] for k in rows}
        print()
        print(f"medians over {opts.rounds} rounds       VORNA        bare    ratio   goal")
        names = [("start -> splash painted", "s", 1.10), ("start -> main shown", "s", 1.10),
                 ("UI process VmRSS", "MiB", 1.15), ("web processes VmRSS", "MiB", 1.15)]
        for j, (label, unit, goal) in enumerate(names):
            v, b = med["vorna"][j], med["bare"][j]
            if unit == "MiB":
                v, b = v / 1024, b / 1024
            ratio = v / b if b else float("inf")
            mark = "ok" if ratio <= goal else "over"
            print(f"{label:<28} {v:8.3f} {unit:<3} {b:8.3f} {unit:<3} {ratio:5.2f}x  <= {goal:.2f} {mark}")
    finally:
        for p in reversed(helpers):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
