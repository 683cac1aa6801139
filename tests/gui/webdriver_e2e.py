#!/usr/bin/env python3
"""End to end through WebKitWebDriver: a session on the fixture app started with --automation,
a script that calls the app's command channel, a screenshot, a second window, the end."""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

app, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)
checks = {"passed": 0, "failed": 0}


def check(name, ok, detail=""):
    checks["passed" if ok else "failed"] += 1
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
base = f"http://127.0.0.1:{port}"


def call(method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"{}")


driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
try:
    for _ in range(100):
        try:
            call("GET", "/status", timeout=2)
            break
        except OSError:
            time.sleep(0.1)
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
    session = call("POST", "/session", caps)["value"]
    sid = session.get("sessionId")
    check("new session", bool(sid), json.dumps(session))
    if not sid:
        sys.exit(1)
    s = f"/session/{sid}"

    url = call("GET", s + "/url")["value"]
    check("the first window is the app's main window", url == "app://localhost/index.html", url)

    invoke = ("const done = arguments[arguments.length - 1];"
              "window.__VORNA__.invoke(arguments[0], arguments[1])"
              ".then(r => done({ok: r}), e => done({error: String(e)}));")
    r = call("POST", s + "/execute/async", {"script": invoke, "args": ["take_link", {"x": 41}]})["value"]
    check("a script's command gets its answer", r == {"ok": {"echo": {"x": 41}, "label": "main"}}, json.dumps(r))
    r = call("POST", s + "/execute/async", {"script": invoke, "args": ["setup_state", {}]})["value"]
    check("a command the window may not call is refused",
          r == {"error": "command setup_state not allowed for the window main"}, json.dumps(r))

    shot = call("GET", s + "/screenshot")["value"]
    png = base64.b64decode(shot) if isinstance(shot, str) else b""
    with open(os.path.join(artifacts, "webdriver-main.png"), "wb") as f:
        f.write(png)
    check("screenshot", png.startswith(b"\x89PNG"), f"{len(png)} bytes")

    main_handle = call("GET", s + "/window")["value"]
    new = call("POST", s + "/window/new", {"type": "window"})["value"]
    handle = new.get("handle") if isinstance(new, dict) else None
    check("a new window", bool(handle), json.dumps(new))
    handles = call("GET", s + "/window/handles")["value"]
    check("two windows", len(handles) == 2, json.dumps(handles))
    if handle:
        call("POST", s + "/window", {"handle": handle})
        call("POST", s + "/url", {"url": "app://localhost/index.html"})
        r = call("POST", s + "/execute/async", {"script": invoke, "args": ["take_link", {}]})["value"]
        check("the new window calls as a window of its own",
              r == {"ok": {"echo": {}, "label": "vorna-webdriver-1"}}, json.dumps(r))
        left = call("DELETE", s + "/window")["value"]
        check("closing it really closes it", left == [main_handle], json.dumps(left))
        call("POST", s + "/window", {"handle": main_handle})

    call("DELETE", s)
    check("session deleted", True)
finally:
    driver.terminate()
    try:
        driver.wait(timeout=10)
    except subprocess.TimeoutExpired:
        driver.kill()

# Without --automation the app does not let the driver in: no session within the time limit.
port = free_port()
base = f"http://127.0.0.1:{port}"
driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        try:
            call("GET", "/status", timeout=2)
            break
        except OSError:
            time.sleep(0.1)
    plain = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": []}}}}
    try:
        answer = call("POST", "/session", plain, timeout=8)
        refused = not answer.get("value", {}).get("sessionId")
    except OSError:
        refused = True
    check("without --automation no session starts", refused)
finally:
    # The app the driver started waits for nothing; end it by its process id, then the driver.
    children = subprocess.run(["pgrep", "-P", str(driver.pid)], capture_output=True, text=True).stdout.split()
    for pid in children:
        try:
            os.kill(int(pid), 15)
        except OSError:
            pass
    driver.terminate()
    try:
        driver.wait(timeout=10)
    except subprocess.TimeoutExpired:
        driver.kill()

print(f"{checks['passed']} passed, {checks['failed']} failed")
sys.exit(1 if checks["failed"] else 0)
