#!/usr/bin/env python3
"""The updater on the real app, end to end. vorna-update-e2e is the app built from the same
objects with only the updater's endpoint (a port on this machine) and key (the build folder's test
key) replaced. It is installed with --silent into a private home, started under WebKitWebDriver,
and the terminal page's own "Check for updates" and "Install" buttons fetch releases signed with
scripts/sign-release from a local HTTP server:
  * refused, with the reason on the page, nothing installed, nothing kept and nothing started: a
    tampered file (after its bytes streamed, the progress reaching the page), a release signed
    with another key, a server that stalls in the middle of the file;
  * a valid release: it replaces the installed executable (by its bytes), the running copy ends,
    and the new one runs, started with --after-setup, where before_update left the window; the
    download is the only file in the user's own download folder (~/.cache/VORNA Update, 0700).
Run under tests/gui/with-display.

    update_app.py EXECUTABLE ARTIFACT_DIR TEST_SECRET_KEY PORT SIGN_RELEASE
"""
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from driver import (Driver, INVOKE, alive, app_pid_of, check, end, new_session, outcome,
                    private_home, processes, sh, wait_for, windows_named)

exe, artifacts, test_key, port, sign_release = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
os.makedirs(artifacts, exist_ok=True)
STALL_TEXT = "the update stalled: nothing arrived for 3 s"  # the e2e build's stall limit
# Where before_update is to find the main window: not where it opens (centred, 1440x900), within
# the 1600x1000 screen and above its minimum size (1300x880).
PLACE = (100, 60, 1360, 890)


class UpdateServer:
    """The update server at the port the test build names: files by path, each served whole or,
    when stalled, half of it and then nothing until the test ends."""

    def __init__(self, port, log):
        self.files = {}  # path -> (file on disk, stall)
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                entry = server.files.get(self.path)
                if entry is None:
                    self.send_error(404)
                    return
                path, stall = entry
                size = os.path.getsize(path)
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                with open(path, "rb") as f:
                    if stall:
                        self.wfile.write(f.read(size // 2))
                        self.wfile.flush()
                        server.release.wait(600)
                        return
                    shutil.copyfileobj(f, self.wfile)

            def log_message(self, fmt, *args):
                log.write((fmt % args + "\n").encode())
                log.flush()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, path, file, stall=False):
        self.files[path] = (file, stall)

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def key_id(pub):
    """The key id the public key file's comment names, in the app's 16 digits (minisign's comment
    leaves out leading zeros)."""
    with open(pub) as f:
        return f.readline().split()[-1].zfill(16)


def processes_under(folder):
    return processes(lambda program: program.startswith(folder + os.sep))


def main_window(pid):
    """The main window of the process as (id, (x, y, width, height)), or None while it shows none."""
    return next(((w[0], tuple(w[1:])) for w in windows_named(pid, "VORNA") if w[3] >= 1000), None)


def near(a, b):
    return a is not None and b is not None and all(abs(p - q) <= 2 for p, q in zip(a, b))


def sign(file, key, version, url):
    """scripts/sign-release's manifest entry for the file, or None with the reason checked."""
    p = subprocess.run([sign_release, "--url", url, "--version", version, "--key", key, file],
                       capture_output=True, text=True)
    check(f"sign-release signs {os.path.basename(file)} with {os.path.basename(key)}",
          p.returncode == 0, p.stderr[-2000:])
    return json.loads(p.stdout) if p.returncode == 0 else None


def manifest(version, entry):
    return {"version": version, "notes": "A test release.", "pub_date": "2026-12-14T12:00:00Z",
            "platforms": entry}


def run(base):
    # A private home; the test build installed into it by its own --silent mode.
    home, env, download, installed = private_home(base, exe)
    env.pop("XDG_CACHE_HOME", None)
    kept = os.path.join(home, ".cache", "VORNA Update")  # the user's own, not the shared TMPDIR
    state_file = os.path.join(home, ".config", "trade.vorna.desktop", ".window-state.json")
    r = subprocess.run([download, "--silent"], env=env, timeout=120, capture_output=True)
    first = wait_for(lambda: [p for p, _, a in processes_under(base) if "--after-setup" in a], 30)
    if not check("--silent installs the test build and starts it", r.returncode == 0 and bool(first),
                 r.stderr.decode(errors="replace")[-2000:]):
        return
    end(first)  # the driver starts the installed copy itself
    installed_digest = digest(installed)

    # The releases: the test build with a line added (so its bytes differ from the installed
    # copy's and still run), signed with the build's key and with another one.
    keys = os.path.join(base, "keys")
    os.makedirs(keys)
    key = os.path.join(keys, "test.key")  # sign-release reads no key inside the checkout
    shutil.copy(test_key, key)
    other = os.path.join(keys, "other.key")
    rc, _ = sh(f"minisign -G -W -p '{keys}/other.pub' -s '{other}' </dev/null")
    if not check("minisign makes another key pair", rc == 0):
        return
    releases = os.path.join(base, "releases")
    os.makedirs(releases)

    log = open(os.path.join(artifacts, "update-app.log"), "wb")
    try:
        server = UpdateServer(port, log)
    except OSError as e:
        check(f"the update server listens at 127.0.0.1:{port}", False,
              f"{e}; another program has the port (set VORNA_UPDATE_E2E_PORT for this build folder)")
        return
    driver = None
    app_pid = None
    try:
        driver = Driver(env, log)
        sid, session = new_session(driver, installed)
        if not check("a session on the installed copy", bool(sid), json.dumps(session)):
            return
        app_pid = app_pid_of(driver, installed)
        s = f"/session/{sid}"
        for handle in driver.call("GET", s + "/window/handles")["value"]:
            driver.call("POST", s + "/window", {"handle": handle})
            if str(driver.call("GET", s + "/url")["value"]).startswith("app://localhost/app/"):
                break

        def page(script):
            return driver.call("POST", s + "/execute/sync", {"script": script, "args": []},
                               timeout=20).get("value")

        def shown():
            value = page("const e = document.getElementById('update-result');"
                         "return [e.className, e.textContent]")
            return value if isinstance(value, list) else ["", ""]

        running = driver.call("POST", s + "/execute/async",
                              {"script": INVOKE, "args": ["plugin:app|version", {}]})["value"].get("ok")
        if not check("the page reads the running version", isinstance(running, str), str(running)):
            return
        parts = running.split(".")
        version = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        name = f"vorna-{version}-linux"
        release = os.path.join(releases, name)
        shutil.copy2(exe, release)
        with open(release, "ab") as f:
            f.write(f"\nVORNA {version}\n".encode())
        url = f"http://127.0.0.1:{port}/files/{name}"
        good = sign(release, key, version, url)
        foreign = sign(release, other, version, url)
        tampered = os.path.join(releases, name + ".tampered")
        with open(release, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 3] ^= 0x01
        with open(tampered, "wb") as f:
            f.write(data)
        if not (good and foreign):
            return
        latest = os.path.join(releases, "latest.json")
        server.serve("/desktop/latest.json", latest)
        page("window.__seen = [];"
             "window.__VORNA__.listen('update-progress', e => window.__seen.push(e.payload.event));"
             "return true")

        def saved_main():
            try:
                with open(state_file) as f:
                    m = json.load(f)["main"]
                return m["x"], m["y"], m["width"], m["height"]
            except (OSError, ValueError, KeyError, TypeError):
                return None

        def offer(entry, file, stall=False):
            """Serves the release and has the page check: the offer shown, or None."""
            with open(latest, "w") as f:
                json.dump(manifest(version, entry), f)
            server.serve(f"/files/{name}", file, stall)
            page("document.getElementById('update-check').click(); return true")
            return wait_for(lambda: f"update {version} is available (this is {running})" in shown()[1], 30)

        def install():
            page("window.__seen.length = 0; document.getElementById('update-install').click(); return true")

        def nothing_installed(case):
            check(f"{case}: the installed executable is unchanged", digest(installed) == installed_digest)
            check(f"{case}: nothing is kept to install",
                  not os.path.isdir(kept) or not os.listdir(kept), str(os.listdir(kept)))
            check(f"{case}: nothing was started and the app runs on",
                  [p for p, _, _ in processes_under(base)] == [app_pid], str(processes_under(base)))

        # The user leaves the window somewhere else than where it opened.
        window = wait_for(lambda: main_window(app_pid), 30)
        if not check("the main window is shown", bool(window)):
            return
        x, y, w, h = PLACE
        sh(f"xdotool windowsize {window[0]} {w} {h} windowmove {window[0]} {x} {y}")
        placed = wait_for(lambda: (g := main_window(app_pid)) and near(g[1], PLACE) and g[1], 10)
        if not check("the window manager placed the window", bool(placed), str(main_window(app_pid))):
            return
        check("the window-state file does not hold that place yet", not near(saved_main(), placed),
              str(saved_main()))

        refusals = [
            ("a tampered file", good, tampered, False, "the update's signature does not match the file"),
            ("another key", foreign, release, False,
             f"the update is signed with another key ({key_id(keys + '/other.pub')}, "
             f"not {key_id(os.path.splitext(test_key)[0] + '.pub')})"),
            ("a stalled server", good, release, True, STALL_TEXT),
        ]
        for case, entry, file, stall, text in refusals:
            if not check(f"{case}: the page shows the offer", offer(entry, file, stall), str(shown())):
                continue
            install()
            if case == "a tampered file":
                check("Install's before_update saves where the window is",
                      wait_for(lambda: near(saved_main(), placed), 10), f"{saved_main()}, not {placed}")
            failed = wait_for(lambda: "err" in shown()[0].split(), 120 if stall else 60)
            check(f"{case}: the page shows why it was refused",
                  bool(failed) and shown()[1] == text, f"{shown()} instead of {text!r}")
            seen = page("return window.__seen")
            if case == "a tampered file":
                check(f"{case}: its progress reached the page, and no Finished",
                      isinstance(seen, list) and seen[:1] == ["Started"] and "Progress" in seen
                      and "Finished" not in seen, str(seen))
            nothing_installed(case)

        # The valid release.
        if not check("the valid release is offered", offer(good, release), str(shown())):
            return
        install()
        check("the running copy ends", wait_for(lambda: not alive(app_pid), 90), f"{app_pid} runs on")
        check("the release's bytes replace the installed executable",
              wait_for(lambda: digest(installed) == digest(release), 60))
        check("the download is kept in the user's private folder, alone",
              os.path.isdir(kept) and (os.stat(kept).st_mode & 0o777) == 0o700
              and os.listdir(kept) == [f"vorna-{version}"],
              str(os.listdir(kept)) if os.path.isdir(kept) else "no folder")
        started = wait_for(lambda: [(p, a) for p, program, a in processes_under(base) if program == installed], 60)
        check("the new version runs, started with --after-setup",
              bool(started) and len(started) == 1 and started[0][1][1:] == ["--after-setup"], str(started))
        if started:
            again = wait_for(lambda: (g := main_window(started[0][0])) and near(g[1], placed) and g[1], 90)
            check("the new version's window is where before_update saved it", bool(again),
                  f"{placed} then {main_window(started[0][0])}")
    finally:
        if driver:
            driver.stop()
        end([p for p, _, _ in processes_under(base)])
        server.close()
        log.close()


def main():
    base = tempfile.mkdtemp(prefix="vorna-update-e2e-")
    try:
        run(base)
    except Exception as e:  # a broken run is a failure, with its reason
        check("the run", False, repr(e))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
