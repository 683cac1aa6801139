#!/usr/bin/python3
"""Photographs one local page in WebKitGTK, the engine the Linux shell uses (check.js covers
Chromium). Serves ui/ on 127.0.0.1 with the pages' content security policy, injects a small
window.__VORNA__ stand-in, optionally sends events, freezes the CSS animations at a moment of
the timeline and writes a PNG.

  xvfb-run -a /usr/bin/python3 tests/pages/webkit_shot.py /splash/ out.png \
      [--size 720x440] [--at 5200] [--theme light|dark] [--mode install|uninstall] \
      [--event splash-ready] [--event 'splash-status="Ready"']

Needs python3-gi, python3-gi-cairo and gir1.2-webkit2-4.1 (Debian packages).
"""
import argparse
import functools
import http.server
import json
import os
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui")
CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "font-src 'self' data:; img-src 'self' data: blob:; connect-src 'self' ipc:")

STUB = """
(() => {
  const answers = %s;
  const listeners = {};
  const answer = (name) => Promise.resolve(name in answers ? answers[name] : null);
  const win = {};
  for (const n of ['show', 'close', 'minimize', 'setFocus', 'toggleMaximize', 'startDragging']) win[n] = () => answer('window.' + n);
  window.__VORNA__ = Object.freeze({
    invoke: (command) => answer(command),
    emit: () => answer('emit'),
    listen: (event, handler) => { (listeners[event] = listeners[event] || []).push(handler); return () => {}; },
    window: Object.freeze(win),
    app: Object.freeze({ getVersion: () => answer('app.getVersion'), getName: () => answer('app.getName') }),
    updater: Object.freeze({ check: () => answer('updater.check') }),
  });
  window.__fire = (event, payload) => (listeners[event] || []).forEach((h) => h({ event, id: 1, payload }));
})();
"""


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".woff2": "font/woff2",
                      ".js": "text/javascript"}

    def end_headers(self):
        if self.path.split("?")[0].endswith((".html", "/")):
            self.send_header("Content-Security-Policy", CSP)
        super().end_headers()

    def log_message(self, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("page")
    p.add_argument("out")
    p.add_argument("--size", default="720x440")
    p.add_argument("--at", type=int, default=5200, help="moment of the CSS timeline, in ms")
    p.add_argument("--theme", default="light")
    p.add_argument("--mode", default="install")
    p.add_argument("--event", action="append", default=[], help="NAME or NAME=JSON payload")
    a = p.parse_args()
    width, height = (int(v) for v in a.size.split("x"))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=UI))
    threading.Thread(target=server.serve_forever, daemon=True).start()

    answers = {"splash_init": {"theme": a.theme, "show": True},
               "setup_state": {"version": "0.3.5", "mode": a.mode},
               "app.getVersion": "0.3.5", "app.getName": "VORNA"}
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(STUB % json.dumps(answers),
                                          WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    if a.theme == "dark":
        Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", True)
    view = WebKit2.WebView.new_with_user_content_manager(content)
    window = Gtk.OffscreenWindow()
    window.set_default_size(width, height)
    window.add(view)
    window.show_all()
    result = {"ok": False}

    fires = []
    for e in a.event:
        name, _, payload = e.partition("=")
        fires.append("__fire(%s, %s);" % (json.dumps(name), payload or "null"))

    def take():
        def done(v, res):
            v.get_snapshot_finish(res).write_to_png(a.out)
            result["ok"] = True
            Gtk.main_quit()
        view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
        return False

    def freeze():
        js = ("document.fonts.ready.then(() => { %s for (const x of document.getAnimations()) "
              "{ x.pause(); x.currentTime = %d; } })") % ("".join(fires), a.at)
        view.evaluate_javascript(js, -1, None, None, None, None, None)
        GLib.timeout_add(500, take)
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(500, freeze)

    view.connect("load-changed", on_load)
    view.load_uri("http://127.0.0.1:%d%s" % (server.server_address[1], a.page))
    GLib.timeout_add_seconds(20, Gtk.main_quit)
    Gtk.main()
    server.shutdown()
    raise SystemExit(0 if result["ok"] else "no snapshot within 20 s")


if __name__ == "__main__":
    main()
