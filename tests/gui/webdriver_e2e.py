#!/usr/bin/env python3
"""End to end through WebKitWebDriver: a session on the fixture app started with --automation,
a script that calls the app's command channel, a screenshot, a second window, the end; and no
session without --automation."""
import base64
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from driver import Driver, INVOKE, alive, check, end, outcome, wait_for, windows_named  # noqa: E402

app, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)
log = open(os.path.join(artifacts, "webdriver-e2e.log"), "wb")
app_path = os.path.realpath(app)


def app_pid(driver):
    return next((p for p in driver.children() if os.path.realpath(f"/proc/{p}/exe") == app_path), None)


driver = Driver(dict(os.environ), log)
try:
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
    session = driver.call("POST", "/session", caps, timeout=90)["value"]
    sid = session.get("sessionId")
    check("new session", bool(sid), json.dumps(session))
    if not sid:
        sys.exit(outcome())
    s = f"/session/{sid}"
    pid = app_pid(driver)

    url = driver.call("GET", s + "/url")["value"]
    check("the first window is the app's main window", url == "app://localhost/index.html", url)

    r = driver.call("POST", s + "/execute/async", {"script": INVOKE, "args": ["take_link", {"x": 41}]})["value"]
    check("a script's command gets its answer", r == {"ok": {"echo": {"x": 41}, "label": "main"}}, json.dumps(r))
    r = driver.call("POST", s + "/execute/async", {"script": INVOKE, "args": ["setup_state", {}]})["value"]
    check("a command the window may not call is refused",
          r == {"error": "command setup_state not allowed for the window main"}, json.dumps(r))

    shot = driver.call("GET", s + "/screenshot")["value"]
    png = base64.b64decode(shot) if isinstance(shot, str) else b""
    with open(os.path.join(artifacts, "webdriver-main.png"), "wb") as f:
        f.write(png)
    check("screenshot", png.startswith(b"\x89PNG"), f"{len(png)} bytes")

    main_handle = driver.call("GET", s + "/window")["value"]
    new = driver.call("POST", s + "/window/new", {"type": "window"})["value"]
    handle = new.get("handle") if isinstance(new, dict) else None
    check("a new window", bool(handle), json.dumps(new))
    handles = driver.call("GET", s + "/window/handles")["value"]
    check("two windows", len(handles) == 2, json.dumps(handles))
    if handle:
        driver.call("POST", s + "/window", {"handle": handle})
        driver.call("POST", s + "/url", {"url": "app://localhost/index.html"})
        r = driver.call("POST", s + "/execute/async", {"script": INVOKE, "args": ["take_link", {}]})["value"]
        check("the new window calls as a window of its own",
              r == {"ok": {"echo": {}, "label": "vorna-webdriver-1"}}, json.dumps(r))
        left = driver.call("DELETE", s + "/window")["value"]
        check("closing it really closes it", left == [main_handle], json.dumps(left))
        driver.call("POST", s + "/window", {"handle": main_handle})

    deleted = driver.call("DELETE", s)
    check("the session's end is answered without an error", deleted.get("value") is None, json.dumps(deleted))
    after = driver.call("GET", s + "/url").get("value", {})
    check("the deleted session is gone from the driver",
          isinstance(after, dict) and after.get("error") == "invalid session id", json.dumps(after))
    check("the app ends with its session", bool(pid) and wait_for(lambda: not alive(pid), 15),
          f"app process {pid}")
finally:
    end(driver.children())
    driver.stop()

# Without --automation the app does not let the driver in. The app is seen to start (its window is
# on screen, which in the run above comes after the session started): the request for a session is
# then still unanswered. WebKitWebDriver keeps waiting for a browser that never connects, so the
# request ends, without a session, only when the driver itself goes.
driver = Driver(dict(os.environ), log)
answer = {}


def ask(caps):
    try:
        answer.update(driver.call("POST", "/session", caps, timeout=300))
    except OSError as e:
        answer.update(value={"error": f"closed without an answer ({type(e).__name__})"})


asking = threading.Thread(target=ask, args=(
    {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": []}}}},))
try:
    asking.start()
    pid = wait_for(lambda: app_pid(driver), 30)
    shown = bool(pid) and wait_for(lambda: windows_named(pid, "VORNA fixture"), 30)
    check("without --automation the app starts as usual", bool(shown), f"app process {pid}")
    check("and no session has started while it runs", asking.is_alive(), json.dumps(answer))
finally:
    end(driver.children())
    driver.stop()
asking.join(30)
value = answer.get("value", {})
check("the request ends without a session when the driver goes",
      not asking.is_alive() and isinstance(value, dict) and not value.get("sessionId"), json.dumps(answer))

sys.exit(outcome())
