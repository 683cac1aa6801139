// Global shortcuts: XGrabKey on the root window for the combination with every state of Num Lock
// and Caps Lock, key events taken from GDK's event filter. A press is reported once while the key
// is held: with detectable auto-repeat the server sends repeated presses only (ignored while
// held); without it each repeat is a release and a press with the same time stamp, which the
// filter recognises by peeking at the next event.
#include "desktop/gtk/hotkeys.h"

#include <gtk/gtk.h>

#include <vector>

#include "base/handle.h"
#include "desktop/accelerator.h"
#include "desktop/gtk/x11.h"

namespace vorna::desktop::gtk {

namespace {

KeySym keysym_for(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    return NoSymbol;
  }
  if (key[0] == 'F' && key.size() <= 3) {
    int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  static const std::pair<const char*, KeySym> kNamed[] = {
      {"Space", XK_space},         {"Enter", XK_Return},  {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},
      {"Home", XK_Home},           {"End", XK_End},       {"PageUp", XK_Prior},
      {"PageDown", XK_Next},       {"Up", XK_Up},         {"Down", XK_Down},
      {"Left", XK_Left},           {"Right", XK_Right},   {"Escape", XK_Escape},
  };
  for (auto [name, sym] : kNamed)
    if (key == name) return sym;
  return NoSymbol;
}

// The modifier bit (Mod1..Mod5) that carries `sym`, or 0.
unsigned modifier_of(Display* dpy, KeySym sym) {
  UniquePtr<XModifierKeymap, XFreeModifiermap> map(XGetModifierMapping(dpy));
  if (!map) return 0;
  KeyCode code = XKeysymToKeycode(dpy, sym);
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && code && !mask; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        mask = 1u << mod;
        break;
      }
  return mask;
}

}  // namespace

struct Hotkeys::State {
  struct Grab {
    Shortcut shortcut;
    KeyCode code = 0;
    unsigned mods = 0;
    ShortcutHandler handler;
    bool held = false;
  };
  Diagnostics diag;
  GdkDisplay* gdk_display = nullptr;
  Display* dpy = nullptr;
  ::Window root = 0;
  unsigned num_lock = Mod2Mask, alt = Mod1Mask, super = Mod4Mask;
  unsigned relevant = 0;  // the modifier bits a combination is made of
  std::vector<std::unique_ptr<Grab>> grabs;

  std::vector<unsigned> lock_variants() const {
    return {0u, num_lock, LockMask, num_lock | LockMask};
  }
  void ungrab(const Grab& g) {
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned v : lock_variants()) XUngrabKey(dpy, g.code, g.mods | v, root);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }
  void report(Grab& g, ShortcutState state) {
    auto handler = g.handler;  // the handler may clear the registrations
    Shortcut sc = g.shortcut;
    if (auto thrown = catch_all([&] { handler(sc, state); }))
      diag("the handler of " + to_string(sc) + " threw: " + *thrown);
  }
  GdkFilterReturn filter(XEvent* ev);
};

GdkFilterReturn Hotkeys::State::filter(XEvent* ev) {
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  if (ev->xkey.window != root) return GDK_FILTER_CONTINUE;
  KeyCode code = KeyCode(ev->xkey.keycode);
  if (ev->type == KeyPress) {
    unsigned mods = ev->xkey.state & relevant;
    for (auto& g : grabs) {
      if (g->code != code || g->mods != mods) continue;
      if (!g->held) {
        g->held = true;
        report(*g, ShortcutState::Pressed);
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
  for (auto& g : grabs) {
    if (g->code != code || !g->held) continue;
    if (XEventsQueued(dpy, QueuedAfterReading)) {
      XEvent next;
      XPeekEvent(dpy, &next);
      if (next.type == KeyPress && next.xkey.keycode == ev->xkey.keycode &&
          next.xkey.time == ev->xkey.time)
        return GDK_FILTER_REMOVE;  // auto-repeat: the key is still down
    }
    g->held = false;
    report(*g, ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

static GdkFilterReturn filter_events(GdkXEvent* xev, GdkEvent*, gpointer d) {
  return static_cast<Hotkeys::State*>(d)->filter(static_cast<XEvent*>(xev));
}

Result<std::unique_ptr<Hotkeys>> Hotkeys::create(Diagnostics diag) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
  auto s = std::make_unique<State>();
  s->diag = std::move(diag);
  s->gdk_display = display;
  s->dpy = GDK_DISPLAY_XDISPLAY(display);
  s->root = DefaultRootWindow(s->dpy);
  if (unsigned m = modifier_of(s->dpy, XK_Num_Lock)) s->num_lock = m;
  if (unsigned m = modifier_of(s->dpy, XK_Alt_L)) s->alt = m;
  if (unsigned m = modifier_of(s->dpy, XK_Super_L)) s->super = m;
  s->relevant = ShiftMask | ControlMask | s->alt | s->super;
  Bool supported = False;
  XkbSetDetectableAutoRepeat(s->dpy, True, &supported);
  gdk_window_add_filter(nullptr, filter_events, s.get());
  return std::unique_ptr<Hotkeys>(new Hotkeys(std::move(s)));
}

Hotkeys::Hotkeys(std::unique_ptr<State> state) : s_(std::move(state)) {}

Hotkeys::~Hotkeys() {
  clear();
  gdk_window_remove_filter(nullptr, filter_events, s_.get());
}

Status Hotkeys::add(const Shortcut& shortcut, ShortcutHandler handler) {
  std::string name = to_string(shortcut);
  for (auto& g : s_->grabs)
    if (g->shortcut == shortcut) return fail(already_registered_text(shortcut));
  KeySym sym = keysym_for(shortcut.key);
  if (sym == NoSymbol) return fail("the shortcut " + name + " names a key X11 does not know");
  KeyCode code = XKeysymToKeycode(s_->dpy, sym);
  if (!code) return fail("no key of this keyboard types " + shortcut.key);
  unsigned mods = 0;
  if (shortcut.modifiers & uint8_t(Modifier::Shift)) mods |= ShiftMask;
  if (shortcut.modifiers & uint8_t(Modifier::Control)) mods |= ControlMask;
  if (shortcut.modifiers & uint8_t(Modifier::Alt)) mods |= s_->alt;
  if (shortcut.modifiers & uint8_t(Modifier::Super)) mods |= s_->super;

  auto grab = std::make_unique<State::Grab>();
  grab->shortcut = shortcut;
  grab->code = code;
  grab->mods = mods;
  grab->handler = std::move(handler);
  // A grab that another client holds fails with BadAccess, reported asynchronously: the trap
  // syncs with the server and returns the error.
  gdk_x11_display_error_trap_push(s_->gdk_display);
  for (unsigned v : s_->lock_variants())
    XGrabKey(s_->dpy, code, mods | v, s_->root, False, GrabModeAsync, GrabModeAsync);
  int error = gdk_x11_display_error_trap_pop(s_->gdk_display);
  if (error) {
    s_->ungrab(*grab);  // whatever part of it we did get
    if (error == BadAccess) return fail(held_elsewhere_text(shortcut));
    return fail("the shortcut " + name + " could not be grabbed (X error " + std::to_string(error) +
                ")");
  }
  s_->grabs.push_back(std::move(grab));
  return ok();
}

void Hotkeys::clear() {
  for (auto& g : s_->grabs) s_->ungrab(*g);
  s_->grabs.clear();
  XFlush(s_->dpy);
}

}  // namespace vorna::desktop::gtk
