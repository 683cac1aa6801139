#!/usr/bin/env python3
"""Start-up of VORNA beside a bare WebKitGTK program doing the same and a plain GTK window.

    python3 bench/startup.py --vorna BUILD/vorna --bare BUILD/bench/bare_webkit \
        --floor BUILD/bench/plain_gtk [--tray-host BUILD/tests/gui/tray_host] [--rounds 5] \
        [--env NAME=VALUE ...]

The script starts its own display (Xvfb 1920x1080 with openbox, no compositor, and a private
D-Bus session bus), does one unmeasured start of each program (so all read their files from the
page cache), then runs N rounds. Each round starts, one after the other:
  VORNA   installed into a home of its own and run from there, as a first start (a fresh home,
          new every round) and as a warm start (one home reused by every round);
  bare    bench/bare_webkit on a copy of ui/ (served under bare://localhost/): the splash page at
          once, the terminal page loading in a hidden window at the same moment and shown as
          soon as it has loaded and Enter was pressed; first start (fresh home) and warm start;
  floor   bench/plain_gtk: a plain GTK window of the splash's size with a label.

What is measured for each start (clock: time.monotonic from just before the fork; windows and
pixels read from the X server through libX11, polled every 3 ms):
  mapped      the first 720x440 window of the process becomes viewable;
  painted     that window's pixels are not all one colour (a window showing only its background
              colour does not count: the splash page's grain and corner texts make its first
              painted frame non-uniform);
  terminal    a window of the process at least 1000 px wide is viewable with non-uniform pixels.
              Both programs end their splash as a user would: once the splash is painted, the
              script focuses it and presses Enter (XTest) every 20 ms. VORNA's Continue takes
              Enter once the terminal page reported ready; bare_webkit once its terminal page
              has loaded;
  reveal      from that window becoming viewable to its pixels being non-uniform: how long the
              terminal window is on screen without the terminal in it;
  ui / web    VmRSS of the process itself, and summed over its WebKitWebProcess descendants, 2 s
              after the terminal showed (the splash and its web process are gone by then).
With --tray-host (tests/gui/tray_host, a panel on the session bus), VORNA's warm start also closes
the terminal to the tray, waits 3 s and brings it back with the tray item's Activate over D-Bus:
  tray        from the window becoming viewable again to its pixels being non-uniform.
--env NAME=VALUE sets a variable for every program (e.g. WEBKIT_DISABLE_DMABUF_RENDERER=1 to
compare renderers: both VORNA and bare_webkit leave a variable the user set alone).

Medians over the rounds are printed with the ratios VORNA / bare and the goals: the splash
window mapped within 0.25 s, its page painted no later than bare (<= 1.00x), the terminal within
1.10x of bare, at most 100 ms from a terminal window on screen to the terminal in it (from a
start and from the tray), and the memory within 1.15x of bare.
"""
import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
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


def big_window(display, pid):
    return next(((w, wd, ht) for w, wd, ht in display.viewable_windows(pid) if wd >= 1000), None)


def watch_reveal(display, pid, t0, limit):
    """Waits for a big window of `pid` to be viewable, then for its pixels; answers
    (mapped s, painted s) from t0."""
    mapped = None
    while True:
        now = time.monotonic()
        if now - t0 > limit:
            raise RuntimeError(f"no painted terminal window within {limit:.0f} s")
        found = big_window(display, pid)
        if found:
            if mapped is None:
                mapped = now - t0
            if display.painted(*found):
                return mapped, time.monotonic() - t0
        time.sleep(0.003)


def measure(display, argv, env, terminal=True, tray=None, limit=60.0):
    """Starts argv; answers a dict of the figures (seconds, KiB)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = {}
    last_enter = 0.0
    try:
        while "terminal" not in out:
            now = time.monotonic()
            if now - t0 > limit:
                raise RuntimeError(f"{argv[0]}: no terminal window within {limit:.0f} s")
            if proc.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with status {proc.returncode}")
            for w, width, height in display.viewable_windows(proc.pid):
                if (width, height) == (720, 440):
                    if "mapped" not in out:
                        out["mapped"] = now - t0
                    if "painted" not in out and display.painted(w, width, height):
                        out["painted"] = time.monotonic() - t0
                        if not terminal:
                            return out
                    if "painted" in out and now - last_enter >= 0.02:
                        display.press_enter(w)
                        last_enter = now
                elif width >= 1000:
                    if "painted" not in out:
                        raise RuntimeError(f"{argv[0]}: the terminal showed before a painted splash")
                    if "main_mapped" not in out:
                        out["main_mapped"] = now - t0
                    if display.painted(w, width, height):
                        out["terminal"] = time.monotonic() - t0
            time.sleep(0.003)
        out["reveal"] = out["terminal"] - out["main_mapped"]
        time.sleep(2.0)
        out["ui"], out["web"] = vm_rss_kib(proc.pid), web_rss_kib(proc.pid)
        if tray:
            out["tray"] = tray(proc)
        return out
    finally:
        stop(proc)


def tray_round_trip(display, env):
    """Closes the terminal to the tray, waits, brings it back from the tray item; answers the
    seconds from the window viewable again to its pixels."""
    def run(proc):
        w = big_window(display, proc.pid)
        subprocess.run(["xdotool", "windowactivate", "--sync", str(w[0]), "key", "--clearmodifiers",
                        "alt+F4"], env=env, capture_output=True, timeout=10)
        t_hide = time.monotonic()
        while big_window(display, proc.pid):
            if time.monotonic() - t_hide > 10:
                raise RuntimeError("closing did not hide the terminal (is the tray shown?)")
            time.sleep(0.01)
        time.sleep(3.0)
        t0 = time.monotonic()
        subprocess.Popen(["gdbus", "call", "--session", "--dest", f"org.kde.StatusNotifierItem-{proc.pid}-1",
                          "--object-path", "/StatusNotifierItem", "--method",
                          "org.kde.StatusNotifierItem.Activate", "0", "0"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mapped, painted = watch_reveal(display, proc.pid, t0, 20)
        return painted - mapped
    return run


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


def median(rows, key):
    values = [r[key] for r in rows if key in r]
    return statistics.median(values) if values else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vorna", required=True, help="the built vorna executable")
    ap.add_argument("--bare", required=True, help="the built bench/bare_webkit executable")
    ap.add_argument("--floor", required=True, help="the built bench/plain_gtk executable")
    ap.add_argument("--tray-host", help="tests/gui/tray_host: also measure a reveal from the tray")
    ap.add_argument("--ui", default=os.path.join(REPO, "ui"), help="the ui/ folder (default: the repo's)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="a variable for every program (repeatable)")
    opts = ap.parse_args()
    if opts.rounds < 1:
        ap.error("--rounds must be at least 1")
    for path in filter(None, (opts.vorna, opts.bare, opts.floor, opts.tray_host)):
        if not os.access(path, os.X_OK):
            ap.error(f"{path} is not an executable file")
    extra = {}
    for item in opts.env:
        name, eq, value = item.partition("=")
        if not eq or not name:
            ap.error(f"--env wants NAME=VALUE, not {item!r}")
        extra[name] = value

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
        for var in ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"):
            base_env.pop(var, None)
        base_env.update(extra)
        wm = subprocess.Popen(["openbox"], env=base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.append(wm)
        for _ in range(100):
            if subprocess.run(["xprop", "-display", name, "-root", "_NET_SUPPORTING_WM_CHECK"],
                              capture_output=True, text=True).stdout.find("window id") >= 0:
                break
            time.sleep(0.1)
        if opts.tray_host:
            host = subprocess.Popen([opts.tray_host], env=base_env, stdout=subprocess.PIPE)
            helpers.append(host)
            if host.stdout.readline().strip() != b"ready":
                raise RuntimeError("the tray host did not start")
        display = Display(name)

        ui = os.path.join(work, "ui")
        for page in ("splash", "app"):
            shutil.copytree(os.path.join(opts.ui, page), os.path.join(ui, page))
        first_copy = os.path.join(work, "vorna")
        shutil.copy2(opts.vorna, first_copy)

        def home_env(home):
            local = os.path.join(home, "local")
            return dict(base_env, HOME=home, LOCALAPPDATA=local, APPDATA=os.path.join(home, "config"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=local,
                        XDG_CACHE_HOME=os.path.join(home, "cache"))

        def vorna_run(home, tray=False):
            home = os.path.join(work, home)
            target = os.path.join(home, "local", "Programs", "VORNA")
            if not os.path.exists(target):
                os.makedirs(target)
                os.link(first_copy, os.path.join(target, "vorna"))
            env = home_env(home)
            return measure(display, [os.path.join(target, "vorna")], env,
                           tray=tray_round_trip(display, env) if tray and opts.tray_host else None)

        def bare_run(home):
            return measure(display, [opts.bare, ui], home_env(os.path.join(work, home)))

        def floor_run():
            return measure(display, [opts.floor], home_env(os.path.join(work, "home-floor")), terminal=False)

        # Unmeasured: the page cache, and the warm homes' first start.
        vorna_run("home-vorna-warm")
        bare_run("home-bare-warm")
        floor_run()
        rows = {k: [] for k in ("vorna first", "vorna warm", "bare first", "bare warm", "floor")}

        def fmt(r):
            parts = [f"{k} {r[k]:.3f}" for k in ("mapped", "painted", "terminal", "reveal", "tray") if k in r]
            parts += [f"{k} {r[k] / 1024:.0f}M" for k in ("ui", "web") if k in r]
            return " ".join(parts)

        for i in range(opts.rounds):
            rows["vorna first"].append(vorna_run(f"home-vorna-{i}"))
            rows["bare first"].append(bare_run(f"home-bare-{i}"))
            rows["vorna warm"].append(vorna_run("home-vorna-warm", tray=True))
            rows["bare warm"].append(bare_run("home-bare-warm"))
            rows["floor"].append(floor_run())
            print(f"round {i + 1}:", flush=True)
            for k, r in rows.items():
                print(f"  {k:<12} {fmt(r[-1])}", flush=True)

        print()
        print(f"medians over {opts.rounds} rounds (load average {os.getloadavg()[0]:.1f}"
              f"{', ' + ' '.join(opts.env) if opts.env else ''})")
        print(f"{'':<34}{'start':<6} {'VORNA':>8} {'bare':>8} {'floor':>8} {'ratio':>7}  goal")
        lines = [("window mapped", "mapped", "s", None, 0.25),
                 ("page painted", "painted", "s", 1.00, None),
                 ("terminal painted", "terminal", "s", 1.10, None),
                 ("map -> terminal pixels", "reveal", "ms", None, 0.100),
                 ("tray: map -> terminal pixels", "tray", "ms", None, 0.100),
                 ("UI process VmRSS", "ui", "MiB", 1.15, None),
                 ("web processes VmRSS", "web", "MiB", 1.15, None)]
        for label, key, unit, ratio_goal, limit in lines:
            for start in ("first", "warm"):
                v, b = median(rows["vorna " + start], key), median(rows["bare " + start], key)
                f = median(rows["floor"], key) if key in ("mapped", "painted") else None
                if v is None:
                    continue
                scale = {"s": 1.0, "ms": 1000.0, "MiB": 1 / 1024}[unit]
                show = lambda x: f"{x * scale:8.3f}" if unit == "s" else (f"{x * scale:8.0f}" if x is not None else "       -")
                ratio = v / b if b else None
                goal, mark = "", ""
                if ratio_goal is not None and ratio is not None:
                    goal, mark = f"<= {ratio_goal:.2f}x", "ok" if ratio <= ratio_goal else "over"
                if limit is not None:
                    goal = f"<= {limit * scale:g} {unit}"
                    mark = "ok" if v <= limit else "over"
                print(f"{label + ' (' + unit + ')':<34}{start:<6} {show(v)} {show(b) if b is not None else '       -'} "
                      f"{show(f) if f is not None else '       -'} {f'{ratio:6.2f}x' if ratio else '      -'}  {goal} {mark}")
    finally:
        for p in reversed(helpers):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
