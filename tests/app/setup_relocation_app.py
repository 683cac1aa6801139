#!/usr/bin/env python3
"""The installed copy as its own uninstaller and installer, end to end, in private homes:
  * the menu's "Uninstall VORNA" (the installed copy with --uninstall) starts a copy of itself in
    the user's own cache folder, which removes the install when Enter is pressed in its window;
    when setup ends its work folder is gone too;
  * the first work folder mounted noexec or read-only: the copy runs from the next one;
  * every work folder mounted noexec: no copy runs, the window says why, nothing is removed;
  * the installed copy with --setup (the setup window) and with --silent installs itself again;
  * setup installs the file it runs from, even after that file's name was unlinked and another
    file was put under the old name (and under the name /proc then gives it).
Mounting a tmpfs needs root: without it the script says so and fails.
Run under tests/gui/with-display.

    setup_relocation_app.py VORNA_EXECUTABLE ARTIFACT_DIR [SCENARIO...]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from driver import Driver, alive, check, end, outcome, private_home, processes, sh, wait_for, windows_named

exe, artifacts, only = sys.argv[1], sys.argv[2], sys.argv[3:]
os.makedirs(artifacts, exist_ok=True)
LOG = open(os.path.join(artifacts, "setup-relocation-app.log"), "ab")
CANNOT_RELOCATE = ("VORNA cannot remove its own folder while it runs from there, and no folder of "
                   "yours can run the uninstaller: ")


def processes_of(path):
    return [(pid, argv) for pid, _, argv in processes(lambda program: program == path)]


def mount_tmpfs(where, options):
    """A tmpfs at `where` with `options`; False (and a failed check saying why) without root."""
    os.makedirs(where, exist_ok=True)
    if os.geteuid() != 0:
        return check(f"mounting a tmpfs ({options}) at {where}", False,
                     "needs root (these tests run as root); not run")
    rc, _ = sh(f"mount -t tmpfs -o {options},mode=0700,size=64m tmpfs '{where}'")
    return check(f"a tmpfs ({options}) is mounted at {where}", rc == 0, f"mount exited {rc}")


def unmount_all(base):
    with open("/proc/mounts") as f:
        points = [line.split()[1].replace("\\040", " ") for line in f]
    for point in sorted((p for p in points if p.startswith(base)), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], stdout=LOG, stderr=LOG)


def installed_home(base):
    """A private home with VORNA installed by --silent (the app it starts is ended again):
    (home, env, download, installed)."""
    home, env, download, installed = private_home(base, exe)
    env.pop("XDG_RUNTIME_DIR", None)
    env.pop("XDG_CACHE_HOME", None)
    r = subprocess.run([download, "--silent"], env=env, timeout=60, capture_output=True)
    started = wait_for(lambda: processes_of(installed), 20)
    check("--silent installs", r.returncode == 0 and os.path.isfile(installed) and bool(started),
          r.stderr.decode(errors="replace")[-1000:])
    end([p for p, _ in processes_of(installed)])
    return home, env, download, installed


def relocated_copy(folder):
    """The relocated uninstaller running from `folder`, once it is there: (pid, argv) or None."""
    found = wait_for(lambda: processes_of(os.path.join(folder, "vorna")), 20)
    return found[0] if found else None


def press(pid, key):
    """`key` pressed and released in the setup window of process `pid`, once it has the focus.
    The key goes to the focused window (XTEST), not with --window: the window may go on the key
    going down (Escape ends setup), and xdotool, naming a window that is gone, dies before the key
    goes up; the key then stays down and its autorepeat reaches every window focused later."""
    wins = wait_for(lambda: windows_named(pid, "VORNA Setup"), 30)
    if not wins:
        return False
    wid = wins[0][0]
    sh(f"xdotool windowactivate --sync {wid}; xdotool windowfocus --sync {wid}; xdotool key {key}")
    return True


def menu_uninstall(base):
    home, env, download, installed = installed_home(base)
    work = os.path.join(home, ".cache", "VORNA Setup")
    first = subprocess.Popen([installed, "--uninstall"], env=env, stdout=LOG, stderr=LOG)
    copy = relocated_copy(work)
    check("the installed copy with --uninstall starts a copy of itself in the user's cache folder",
          copy is not None and copy[1][1:] == ["--uninstall"], str(copy))
    check("and ends", first.wait(timeout=20) == 0)
    check("nothing of setup is in the shared temporary folder", os.listdir(env["TMPDIR"]) == [],
          str(os.listdir(env["TMPDIR"])))
    if copy is None:
        return
    # Enter does nothing until the page is ready for it (and again once the removal runs):
    # pressed until the install is gone.
    folder = os.path.dirname(installed)
    check("Enter in its window removes the install",
          wait_for(lambda: not os.path.exists(folder) or (press(copy[0], "Return") and wait_for(
              lambda: not os.path.exists(folder), 3)), 40))
    # Escape does nothing until the page shows the removal: pressed until setup ends.
    check("Escape ends setup",
          wait_for(lambda: not alive(copy[0]) or (press(copy[0], "Escape")
                                                  and wait_for(lambda: not alive(copy[0]), 1)), 30))
    check("its work folder is gone", wait_for(lambda: not os.path.exists(work), 10))
    end([copy[0]])


def relocation_falls_back(base):
    for options in ("noexec", "ro"):
        home, env, download, installed = installed_home(os.path.join(base, options))
        runtime = os.path.join(base, options, "run")
        if not mount_tmpfs(runtime, options):
            continue
        env["XDG_RUNTIME_DIR"] = runtime
        subprocess.run([installed, "--uninstall"], env=env, stdout=LOG, stderr=LOG, timeout=30)
        copy = relocated_copy(os.path.join(home, ".cache", "VORNA Setup"))
        check(f"the first work folder mounted {options}: the copy runs from the next one",
              copy is not None, str(processes(lambda p: "VORNA Setup" in p)))
        check(f"no copy was put into the {options} folder",
              not os.path.exists(os.path.join(runtime, "VORNA Setup", "vorna")))
        if copy:
            end([copy[0]])


def page_status(driver, sid):
    """The page's status line, or what WebDriver answered instead (a page gone, say)."""
    value = driver.call("POST", f"/session/{sid}/execute/sync",
                        {"script": "return document.getElementById('status').textContent", "args": []},
                        timeout=20).get("value")
    if isinstance(value, dict) and "error" in value:
        return f"(WebDriver: {value['error']}: {value.get('message', '')})"
    return value


def click_next(driver, sid):
    """Next clicked once the page shows its buttons (until setup_state answers they are hidden and
    a click does nothing): whether it was."""
    script = ("if (document.getElementById('buttons').hidden) return false;"
              "document.getElementById('next').click(); return true")
    return wait_for(lambda: driver.call("POST", f"/session/{sid}/execute/sync",
                                        {"script": script, "args": []}, timeout=20).get("value") is True, 30)


def session_on(driver, binary, args):
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": binary, "args": args + ["--automation"]}}}}
    value = driver.call("POST", "/session", caps, timeout=90)["value"]
    return value.get("sessionId"), value


def no_folder_can_run_it(base):
    home, env, download, installed = installed_home(base)
    runtime = os.path.join(base, "run")
    env["XDG_RUNTIME_DIR"] = runtime
    folders = [os.path.join(runtime, "VORNA Setup"), os.path.join(home, ".cache", "VORNA Setup"),
               os.path.join(home, ".local", "share", "VORNA Setup")]
    if not all([mount_tmpfs(f, "noexec") for f in folders]):
        return
    driver = Driver(env, LOG)
    try:
        sid, value = session_on(driver, installed, ["--uninstall"])
        if not check("with no folder that can run a copy, the installed copy opens setup itself",
                     bool(sid), json.dumps(value)):
            return
        click_next(driver, sid)
        status = wait_for(lambda: (page_status(driver, sid) or "").startswith("VORNA cannot"), 30)
        text = page_status(driver, sid)
        want = CANNOT_RELOCATE + "; ".join(f"{f}: mounted noexec" for f in folders)
        check("the window says why it cannot remove VORNA", bool(status) and text == want,
              f"{text!r}, wanted {want!r}")
        check("nothing is removed", os.path.isfile(installed))
    finally:
        driver.stop()
        end([p for p, _ in processes_of(installed)])


def reinstall_from_the_installed_copy(base):
    home, env, download, installed = installed_home(base)
    driver = Driver(env, LOG)
    try:
        sid, value = session_on(driver, installed, ["--setup"])
        if check("the installed copy with --setup opens setup", bool(sid), json.dumps(value)):
            setup = processes_of(installed)
            click_next(driver, sid)
            again = wait_for(lambda: [p for p in processes_of(installed) if "--after-setup" in p[1]], 40)
            check("and installs itself again, then starts the app", bool(again),
                  f"status {page_status(driver, sid)!r}, processes {processes_of(installed)}")
            check("setup ended", wait_for(lambda: not any(alive(p) for p, argv in setup if "--setup" in argv), 15))
    finally:
        driver.stop()
        end([p for p, _ in processes_of(installed)])

    silent = subprocess.Popen([installed, "--silent"], env=env, stdout=LOG, stderr=LOG)
    again = wait_for(lambda: [p for p in processes_of(installed) if "--after-setup" in p[1]], 30)
    check("the installed copy with --silent installs itself again and starts the app", bool(again),
          str(processes_of(installed)))
    if not check("--silent ends with 0 (no failure box)",
                 wait_for(lambda: silent.poll() is not None, 20) and silent.returncode == 0):
        print(sh(f"cat /proc/{silent.pid}/wchan; echo; ls -l /proc/{silent.pid}/fd; ps -ef --forest | grep -v grep | grep -A3 vorna")[1])
    end([silent.pid] + [p for p, _ in processes_of(installed)])


def installs_the_file_it_runs_from(base):
    home, env, download, installed = private_home(base, exe)
    driver = Driver(env, LOG)
    try:
        sid, value = session_on(driver, download, [])
        if not check("a downloaded copy opens setup", bool(sid), json.dumps(value)):
            return
        with open(download, "rb") as f:
            original = f.read()
        os.unlink(download)
        for name in (download, download + " (deleted)"):
            with open(name, "w") as f:
                f.write("#!/bin/sh\necho planted\n")
            os.chmod(name, 0o755)
        click_next(driver, sid)
        check("setup installs", wait_for(lambda: [p for p in processes_of(installed) if "--after-setup" in p[1]], 40),
              str(page_status(driver, sid)))
        installed_bytes = None
        if os.path.isfile(installed):
            with open(installed, "rb") as f:
                installed_bytes = f.read()
        check("the installed file is the one setup ran from, not the one put under its name",
              installed_bytes == original, "nothing installed" if installed_bytes is None else "")
    finally:
        driver.stop()
        end([p for p, _ in processes_of(installed)])


SCENARIOS = {"menu": menu_uninstall, "fallback": relocation_falls_back, "none": no_folder_can_run_it,
             "again": reinstall_from_the_installed_copy, "planted": installs_the_file_it_runs_from}


def main():
    base = tempfile.mkdtemp(prefix="vorna-relocation-e2e-")
    try:
        for name, scenario in SCENARIOS.items():
            if not only or name in only:
                scenario(os.path.join(base, name))
    finally:
        unmount_all(base)
        shutil.rmtree(base, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
