// A StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem) with the menu at
// /MenuBar (com.canonical.dbusmenu through libdbusmenu-glib). The item owns the conventional
// name "org.kde.StatusNotifierItem-<pid>-1" and registers with a StatusNotifierWatcher whenever
// one is on the bus. The host's Activate is a left click (released), SecondaryActivate a middle
// click; ContextMenu pops up the menu where the host asks.
//
// Exporting the item shows nothing by itself: a panel (the host) shows the items that a watcher
// lists. The item counts as shown while the watcher now on the bus has accepted it and says a host
// is registered; the watcher's name is followed (a panel restart brings a new watcher, and the
// item registers with it again), and so are its host signals and property changes.
#include "desktop/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <vector>

#include "desktop/gtk/connect.h"
#include "desktop/gtk/glib_ptr.h"
#include "desktop/gtk/pixbuf.h"

namespace vorna::desktop::gtk {

namespace {

constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Used both as the watcher's bus name and as the interface of its methods, signals and host
// property.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

using NodeInfoPtr = UniquePtr<GDBusNodeInfo, g_dbus_node_info_unref>;
using EventPtr = UniquePtr<GdkEvent, gdk_event_free>;

// The interface the item exports. GDBus checks incoming calls and property reads against it, so
// on_call() and on_get() meet only the members listed here, with these argument types. A property
// added here needs its branch in property_value(), which returns null for a name it does not know.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon in the item's pixmap form: width, height, ARGB32 pixels in network byte order.
struct Pixmap {
  int width = 0, height = 0;
  // width * height * 4 bytes, row after row without padding.
  std::vector<unsigned char> argb;
};

// Here an empty or unreadable icon is an error, and Tray::create() fails with it; a notification
// does without its image instead.
Result<Pixmap> pixmap_of(const std::string& png) {
  if (png.empty()) return fail("the tray icon is empty");
  auto decoded = gtk::decode_png(png, "the tray icon");
  if (!decoded) return fail(decoded.error());
  // An image without alpha gets an opaque channel, so the loop below has one layout to read, 4
  // bytes a pixel.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_add_alpha(decoded->get(), FALSE, 0, 0, 0));
  Pixmap out;
  out.width = gdk_pixbuf_get_width(pixbuf.get());
  out.height = gdk_pixbuf_get_height(pixbuf.get());
  int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  out.argb.reserve(size_t(out.width) * size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows begin `stride` bytes apart, which can be more than width * 4; stepping by the stride
    // leaves the padding out of the copy.
    const guchar* row = pixels + size_t(y) * size_t(stride);
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + x * 4;  // R G B A
      // Alpha moves to the front: a pixel stored as 10, 20, 30, 255 becomes 255, 10, 20, 30.
      // Written byte by byte, the order is the same on any machine.
      out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

// Null gives an empty array, the form for an icon the item does not have. The result is floating,
// for the caller to pass on.
GVariant* pixmap_variant(const Pixmap* icon) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g_variant_builder_end(&b);
}

// dbusmenu labels take "_" as a mnemonic mark.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Doubling the mark makes it a plain character: "save_as" is sent as "save__as".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

// All that the tray holds on the bus and in GTK. The exported object, the signal handlers and the
// menu items work with its plain address, so it must stay where it was allocated, and its
// destructor must withdraw them.
struct Tray::State {
  TrayOptions options;
  std::string title;
  Diagnostics diag;
  Pixmap icon;
  std::string bus_name;
  GObjectPtr<GDBusConnection> bus;
  NodeInfoPtr node;
  // This and `name_owned` record how far create() came, so that the destructor of a half-built
  // state undoes only what was done.
  guint registration = 0;
  bool name_owned = false;
  GObjectPtr<DbusmenuServer> menu_server;
  // The menu popped up last. It is kept after it closes, until the next popup_menu() or the
  // destructor destroys it.
  GtkWidget* popup = nullptr;

  // ---- the watcher (loop thread) ---------------------------------------------------------
  guint watch = 0;
  std::vector<guint> subscriptions;
  std::string watcher;  // the unique name of the watcher on the bus now; empty: none
  // Cancelled when that watcher goes (and at the end): a reply of an earlier watcher, or one
  // arriving after the item is gone, is dropped before it touches this state.
  GObjectPtr<GCancellable> watcher_calls;
  bool registered = false;  // the watcher accepted the item
  bool host = false;        // the watcher has a host that shows its items

  ~State();
  // The two flags come from separate replies, in no fixed order, and both fall when the watcher
  // changes; the item counts as not shown until both are set again.
  bool shown() const { return registered && host; }
  void watcher_appeared(const std::string& owner);
  void watcher_vanished();
  void read_host();
  void watcher_signal(const std::string& sender, const std::string& interface,
                      const std::string& member, GVariant* params);

  void click(const TrayClick& c) {
    if (!options.on_click) return;
    // Called through a copy, so that the function object lasts until it returns even if `options`
    // does not. When the handler returns normally, nothing of the state is read after it.
    auto handler = options.on_click;
    if (auto thrown = catch_all([&] { handler(c); }))
      diag("the tray click handler threw: " + *thrown);
  }
  // A chosen item ends up here whichever menu it was in, the one the panel draws from dbusmenu or
  // the one popup_menu() shows; `id` is the item's id from the options.
  void menu(const std::string& id) {
    if (!options.on_menu) return;
    auto handler = options.on_menu;
    if (auto thrown = catch_all([&] { handler(id); }))
      diag("the tray menu handler threw: " + *thrown);
  }
  void popup_menu(int x, int y);
};

// First stops what could call back into this state: the name watch, the replies under way and the
// signals. Then the menus and the exported object go, and the bus name last. It also runs when
// create() gives up halfway, so whatever was not made is passed over.
Tray::State::~State() {
  if (watch) g_bus_unwatch_name(watch);
  // The handlers of these calls hold a plain `this`. Cancelled, they see G_IO_ERROR_CANCELLED and
  // return before they use it.
  if (watcher_calls) g_cancellable_cancel(watcher_calls.get());
  for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
  if (popup) gtk_widget_destroy(popup);
  menu_server.reset();
  if (!bus) return;
  if (registration) g_dbus_connection_unregister_object(bus.get(), registration);
  if (name_owned) {
    // The name has to be given back explicitly, because the session connection is shared and may
    // live on. It depends only on the process id, so a later tray of this process needs the same
    // one, and create() accepts no answer but that it has newly become the owner.
    g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
    // The release is sent without waiting for its reply; flushing gets it out even when the
    // process ends right after.
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }
}

namespace {

// Finishes a call to the watcher. Null when it was cancelled: the state may be gone, so the
// caller returns without touching it. Otherwise the reply, or the error in `error`.
GVariant* finish_watcher_call(GObject* source, GAsyncResult* result, GErrorPtr& error,
                              bool& cancelled) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.put());
  // A watcher that refuses the call gives a null reply too; this flag tells that case, in which
  // the state may be used, from a cancelled one.
  cancelled = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
  return reply;
}

// The id a menu item carries.
std::string item_id(gpointer item) {
  // Both kinds of menu item, GTK's and dbusmenu's, store their id under this key. The string
  // belongs to the item, so a copy is returned; an item without one gives an empty string.
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vorna-id"));
  return id ? id : "";
}

}  // namespace

// Starts afresh with the watcher that has the unique name `owner`: calls to an earlier one are
// cancelled, both flags fall, then the registration and the question about a host go out under one
// new cancellable, neither waiting for the other.
void Tray::State::watcher_appeared(const std::string& owner) {
  if (watcher_calls) g_cancellable_cancel(watcher_calls.get());
  watcher_calls.reset(g_cancellable_new());
  watcher = owner;
  registered = host = false;
  // The handler may hold a plain `this`, because `watcher_calls` is cancelled before the state
  // goes and a cancelled reply is dropped first.
  auto ready = on_ready(
      [this](GObject* source, GAsyncResult* result) {
        GErrorPtr error;
        bool cancelled = false;
        GVariantPtr reply(finish_watcher_call(source, result, error, cancelled));
        if (cancelled) return;
        if (reply)
          registered = true;
        else
          diag("the tray watcher did not take the item: " + error_text(error.get()));
      },
      diag, "the tray registration reply");
  // Addressed to the unique name rather than to kWatcher, so the call cannot reach another watcher
  // that takes the name over meanwhile.
  g_dbus_connection_call(bus.get(), owner.c_str(), kWatcherPath, kWatcher,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, watcher_calls.get(), ready.function,
                         ready.data);
  read_host();
}

// GLib also calls this at the start when no watcher is on the bus, so it has to work with nothing
// set.
void Tray::State::watcher_vanished() {
  if (watcher_calls) g_cancellable_cancel(watcher_calls.get());
  watcher_calls.reset();
  // The empty name makes read_host() and watcher_signal() return at once until another watcher
  // appears.
  watcher.clear();
  registered = host = false;
}

// Reads whether the watcher has a host. A watcher that does not tell is taken to have one: it is
// usually run by the host itself.
void Tray::State::read_host() {
  // Asked for a new watcher, after a host has gone, and when the property is reported as changed
  // without its value.
  if (watcher.empty()) return;
  auto ready = on_ready(
      [this](GObject* source, GAsyncResult* result) {
        GErrorPtr error;
        bool cancelled = false;
        GVariantPtr reply(finish_watcher_call(source, result, error, cancelled));
        if (cancelled) return;
        // Holds unless the answer is a boolean that says otherwise: an error reply or a value of
        // another type leaves it true.
        host = true;
        if (!reply) return;
        GVariantPtr value;
        g_variant_get(reply.get(), "(v)", value.put());
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
          host = g_variant_get_boolean(value.get());
      },
      diag, "the tray watcher's host answer");
  g_dbus_connection_call(
      bus.get(), watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, kHostProperty), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      -1, watcher_calls.get(), ready.function, ready.data);
}

void Tray::State::watcher_signal(const std::string& sender, const std::string& interface,
                                 const std::string& member, GVariant* params) {
  if (watcher.empty() || sender != watcher) return;  // only the watcher we registered with
  if (interface == kWatcher) {
    if (member == "StatusNotifierHostRegistered") host = true;
    if (member == "StatusNotifierHostUnregistered") read_host();  // another host may remain
    return;
  }
  // org.freedesktop.DBus.Properties.PropertiesChanged (s a{sv} as)
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* changed_interface = nullptr;
  GVariantPtr changed;
  GFreePtr<const char*> invalidated;
  // "&s" and "^a&s" lend strings that live in `params`, so only the array of names is freed, not
  // the names; "@a{sv}" gives a reference of its own, which `changed` releases.
  g_variant_get(params, "(&s@a{sv}^a&s)", &changed_interface, changed.put(), invalidated.put());
  if (std::string(changed_interface) != kWatcher) return;
  // A change comes either with the new value, used here, or only by name in the invalidated list,
  // and then the property has to be read again.
  GVariantPtr value(g_variant_lookup_value(changed.get(), kHostProperty, G_VARIANT_TYPE_BOOLEAN));
  if (value) {
    host = g_variant_get_boolean(value.get());
    return;
  }
  for (const char** name = invalidated.get(); name && *name; ++name)
    if (std::string(*name) == kHostProperty) read_host();
}

// Builds the menu anew for each request and opens it at the screen position the host gave. It
// serves ContextMenu, and Activate when menu_on_left_click is set.
void Tray::State::popup_menu(int x, int y) {
  if (popup) gtk_widget_destroy(popup);
  popup = gtk_menu_new();
  for (const auto& item : options.menu) {
    // This constructor takes no mnemonics, so "_" shows as written and the text does not go
    // through menu_label().
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    // The item gets its own copy of the id, freed with it, so the id does not depend on the
    // options.
    g_object_set_data_full(G_OBJECT(mi), "vorna-id", g_strdup(item.id.c_str()), g_free);
    // A click on an item of the menu: the item carries its id.
    connect<void (*)(GtkMenuItem*, gpointer)>(
        mi, "activate", [this](GtkMenuItem* clicked) { menu(item_id(clicked)); }, diag);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), mi);
  }
  gtk_widget_show_all(popup);
  // A popup needs a triggering event for its grab; the host's request carries none.
  GdkWindow* root = gdk_get_default_root_window();
  EventPtr trigger(gdk_event_new(GDK_BUTTON_PRESS));
  // gdk_event_free() drops the event's reference to its window, so the event needs one of its own;
  // without it the root window would lose a reference each time.
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 3;
  trigger->button.x_root = x;
  trigger->button.y_root = y;
  // The event also has to name a device: GTK takes the one to grab for the menu from it.
  gdk_event_set_device(
      trigger.get(), gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // One pixel at the requested point: with north-west for both anchors, the menu's top left corner
  // goes there.
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger.get());
}

namespace {

// Carries out the host's method calls in three steps: the position is read, the call is answered,
// and then the click or the menu follows. What fails in the last step can therefore only go to
// `diag`, not to the host.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  gint32 x = 0, y = 0;
  std::string m = method;
  // Scroll has other arguments, a number and a string, and must not be unpacked as two integers.
  // It is answered like the rest and has no further effect.
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu")
    g_variant_get(params, "(ii)", &x, &y);
  // Answered before acting, so the host does not wait while a handler runs or a menu is built.
  // This hands the invocation over, and it must not be used afterwards.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (auto thrown = catch_all([&] {
        if (m == "Activate") {
          // With this option a left click opens the menu, and on_click does not hear of it.
          if (s->options.menu_on_left_click)
            s->popup_menu(x, y);
          else
            s->click({MouseButton::Left, MouseButtonState::Up, false});
        } else if (m == "SecondaryActivate") {
          s->click({MouseButton::Middle, MouseButtonState::Up, false});
        } else if (m == "ContextMenu") {
          s->popup_menu(x, y);
        }
      }))
    s->diag("the tray's " + m + " threw: " + *thrown);
}

// Returns a floating value, which GDBus takes over, or null for an unknown name. The values are
// built at each read, so they follow the state as it is then.
GVariant* property_value(const Tray::State& s, const std::string& p) {
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s.options.id.c_str());
  if (p == "Title") return g_variant_new_string(s.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "AttentionIconName" || p == "OverlayIconName")
    return g_variant_new_string("");
  if (p == "IconPixmap") return pixmap_variant(&s.icon);
  if (p == "AttentionIconPixmap" || p == "OverlayIconPixmap") return pixmap_variant(nullptr);
  // The tooltip goes in as the title of the structure; its icon and its longer text stay empty.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(nullptr), s.options.tooltip.c_str(),
                         "");
  // False even with menu_on_left_click: the item still takes Activate, and on_call() opens the
  // menu itself.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError** error, gpointer data) {
  auto* s = static_cast<Tray::State*>(data);
  GVariant* out = nullptr;
  if (auto thrown = catch_all([&] { out = property_value(*s, property); })) {
    // GDBus calls this from C, which an exception must not cross, so the reader gets a D-Bus error
    // with the text instead.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", thrown->c_str());
    return nullptr;
  }
  return out;
}

// No setter is given, as all the properties in kIntrospection are read-only.
const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

}  // namespace

// Each step rests on the ones before it: the icon, the bus, the exported object, its name, the
// menu, the signals and last the watch that registers the item. A host that learns of the item
// thus finds its object and menu in place. A failure on the way destroys `s`, whose destructor
// takes back what was done.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, std::string title,
                                           Diagnostics diag) {
  auto s = std::make_unique<State>();
  // Decoded before the options are moved away and before the bus is used, so a bad icon fails
  // without a trace there.
  auto icon = pixmap_of(options.icon_png);
  if (!icon) return fail(icon.error());
  s->icon = std::move(*icon);
  s->options = std::move(options);
  s->title = std::move(title);
  s->diag = std::move(diag);

  GErrorPtr error;
  s->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.put()));
  if (!s->bus) return fail("the tray needs a D-Bus session bus: " + error_text(error.get()));
  GDBusConnection* bus = s->bus.get();
  s->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  // GDBus gets the plain address of the State. It stays valid when `s` moves into the Tray, since
  // only the pointer moves, and the destructor unregisters the object before the State is gone.
  s->registration = g_dbus_connection_register_object(bus, kPath, s->node->interfaces[0], &kVTable,
                                                      s.get(), nullptr, error.put());
  if (!s->registration)
    return fail("the tray item could not be exported: " + error_text(error.get()));

  s->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", s->bus_name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.put()));
  // Stays 0 without a reply, so that it cannot pass for the 1 tested below.
  guint32 code = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &code);
  // 1 is the bus's answer for a caller that has just become the owner. With DO_NOT_QUEUE a name
  // held by another is refused at once instead of being granted later.
  if (!reply || code != 1) {
    std::string why = reply ? "the name is taken" : error_text(error.get());
    return fail("the tray item could not own " + s->bus_name + ": " + why);
  }
  s->name_owned = true;

  s->menu_server.reset(dbusmenu_server_new(kMenuPath));
  GObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  for (const auto& item : s->options.menu) {
    GObjectPtr<DbusmenuMenuitem> mi(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(item.text).c_str());
    dbusmenu_menuitem_property_set_bool(mi.get(), DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    g_object_set_data_full(G_OBJECT(mi.get()), "vorna-id", g_strdup(item.id.c_str()), g_free);
    connect<void (*)(DbusmenuMenuitem*, guint, gpointer)>(
        mi.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
        [st = s.get()](DbusmenuMenuitem* clicked, guint) {
          // The activation comes from the panel, another process, so whether the item is enabled
          // is checked on this side too.
          if (dbusmenu_menuitem_property_get_bool(clicked, DBUSMENU_MENUITEM_PROP_ENABLED))
            st->menu(item_id(clicked));
        },
        s->diag);
    dbusmenu_menuitem_child_append(root.get(), mi.get());
  }
  // The server keeps the root and the root its children, so the local pointers may go at the end
  // of their scopes.
  dbusmenu_server_set_root(s->menu_server.get(), root.get());

  // The watcher's host signals and property changes; only those of the current watcher count.
  auto subscribe = [&s, bus](const char* interface, const char* member, const char* arg0) {
    auto on_signal = callback<GDBusSignalCallback>(
        [st = s.get()](GDBusConnection*, const char* sender, const char*, const char* interface,
                       const char* member, GVariant* params) {
          st->watcher_signal(sender ? sender : "", interface, member, params);
        },
        s->diag, "the tray watcher's signal");
    // The match is on the well-known name, but the handler is given the sender's unique name,
    // which is what watcher_signal() compares with `watcher`.
    s->subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, kWatcher, interface, member, kWatcherPath, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal.function, on_signal.data, on_signal.destroy));
  };
  for (const char* member : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
    subscribe(kWatcher, member, nullptr);
  // The last argument lets through only changes of the watcher's own interface, which
  // PropertiesChanged names in its first argument.
  subscribe("org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcher);

  // Register with the watcher now if there is one, and again whenever one appears.
  s->watch = g_bus_watch_name_on_connection_with_closures(
      bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      closure<GBusNameAppearedCallback>(
          [st = s.get()](GDBusConnection*, const char*, const char* owner) {
            // `owner` is a unique name such as ":1.42". It becomes the address of the calls and
            // the test for later signals.
            st->watcher_appeared(owner);
          },
          s->diag, "registering the tray item"),
      closure<GBusNameVanishedCallback>(
          [st = s.get()](GDBusConnection*, const char*) { st->watcher_vanished(); }, s->diag,
          "the tray watcher's leaving"));
  return std::unique_ptr<Tray>(new Tray(std::move(s)));
}

Tray::Tray(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Defined here because State is complete only in this file; its destructor does the work.
Tray::~Tray() = default;

const std::string& Tray::bus_name() const { return s_->bus_name; }

// True or false for this moment only: a panel that restarts turns it to false and, once its
// replies are in, back.
bool Tray::shown() const { return s_->shown(); }

}  // namespace vorna::desktop::gtk
