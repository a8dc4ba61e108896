// The StatusNotifierItem tray backend: the item and its menu exported on the session bus
// (org.kde.StatusNotifierItem and com.canonical.dbusmenu), registered with the watcher.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "gerror.hpp"
#include "glib_owner.hpp"
#include "log_text.hpp"
#include "tray_backends.hpp"
#include "tray_dbusmenu.hpp"
#include "tray_menu.hpp"
#include "tray_sni_xml.hpp"

namespace marlune::gtk {

using dbusmenu::ints;
using dbusmenu::itemProperties;
using dbusmenu::knownId;
using dbusmenu::kRevision;
using dbusmenu::layout;
using dbusmenu::strings;

namespace {

// Serves as both the bus name and the interface name when the item is registered.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// Square sizes offered to StatusNotifier hosts; they pick the closest to their panel.
constexpr int kPixmapSizes[] = {22, 32, 64};

// IconPixmap: a(iiay), each image ARGB32 in network byte order, not premultiplied.
GVariant* iconPixmaps(GdkPixbuf* source) {
  // Builds one image per offered size. Pixels are read as four channels with alpha last, so
  // `source` must have an alpha channel; Tray::create adds one to icons that lack it.
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    const Owned<GdkPixbuf> owned(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER));
    GdkPixbuf* scaled = owned.get();
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const int channels = gdk_pixbuf_get_n_channels(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    std::vector<guchar> argb;
    argb.reserve(static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      // Rows are found through the stride because a pixbuf may pad the end of each row.
      const guchar* row = pixels + static_cast<size_t>(y) * stride;
      for (int x = 0; x < size; ++x) {
        const guchar* p = row + static_cast<size_t>(x) * channels;
        // Moves alpha from last to first: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30. Writing
        // single bytes gives network order on every machine.
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    // The bytes are copied into the variant, so `argb` can go at the end of this turn.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&images, "(ii@ay)", size, size, data);
  }
  // Sinking the floating result gives the caller a full reference, which the tray keeps and later
  // unreferences.
  return g_variant_ref_sink(g_variant_builder_end(&images));
}

// The tray as objects on the session bus. The constructor exports item and menu, asks for a bus
// name and watches for the watcher; the icon is announced once both the name and the watcher are
// there. The static callbacks receive `this` as user data, so release() has to withdraw them
// before the object goes.
class SniTray : public Tray {
 public:
  SniTray(GDBusConnection* bus, GdkPixbuf* icon, TrayHandlers handlers)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        handlers_(std::move(handlers)),
        pixmaps_(iconPixmaps(icon)),
        cancel_(g_cancellable_new()) {
    static std::atomic<int> counter{0};
    // The process id separates running programs and the counter separates trays within one, for
    // example org.kde.StatusNotifierItem-4242-1 for the first tray of process 4242.
    busName_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);

    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kStatusNotifierXml, &error);
    if (!node_) fail(error);

    // The null third slot is the property setter: the item's properties can only be read.
    static const GDBusInterfaceVTable itemVTable = {
        &SniTray::onItemCall, &SniTray::onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuVTable = {
        &SniTray::onMenuCall, &SniTray::onMenuProperty, nullptr, {}};
    // Calls arrive in the thread-default context of this thread: the main loop.
    itemReg_ = g_dbus_connection_register_object(
        bus_, kItemPath, g_dbus_node_info_lookup_interface(node_, "org.kde.StatusNotifierItem"),
        &itemVTable, this, nullptr, &error);
    // A registration id of 0 means failure, and release() skips ids that are still 0, so failing
    // at any of these steps undoes just what was done before it.
    if (!itemReg_) fail(error);
    menuReg_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(node_, "com.canonical.dbusmenu"),
        &menuVTable, this, nullptr, &error);
    if (!menuReg_) fail(error);

    // The name is requested after both objects are exported, so a host that hears of the name
    // finds the item and the menu already answering.
    ownId_ =
        g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &SniTray::onNameAcquired, &SniTray::onNameLost, this, nullptr);
    // Also fires later whenever a watcher (re)appears, e.g. after the panel restarts.
    watchId_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &SniTray::onWatcherAppeared,
                                              &SniTray::onWatcherVanished, this, nullptr);
  }

  ~SniTray() override { release(); }

 private:
  // A constructor that throws never gets its destructor run, so the partly built state is released
  // here by hand before the exception leaves.
  [[noreturn]] void fail(GError* error) {
    release();
    throwGError(error, "unknown error", "cannot export the tray item");
  }

  // Shared by the destructor and fail(), so it must cope with a half-built object: every step
  // skips what was never acquired, and the ids and pointers are cleared afterwards.
  void release() {
    // Ends a registration call that may still be waiting. Its callback can run after this object
    // is gone, which is why that callback is given no pointer to the tray.
    if (cancel_) g_cancellable_cancel(cancel_);
    if (watchId_) g_bus_unwatch_name(watchId_);
    if (ownId_) g_bus_unown_name(ownId_);
    if (menuReg_) g_dbus_connection_unregister_object(bus_, menuReg_);
    if (itemReg_) g_dbus_connection_unregister_object(bus_, itemReg_);
    watchId_ = ownId_ = menuReg_ = itemReg_ = 0;
    g_clear_pointer(&node_, g_dbus_node_info_unref);
    g_clear_object(&cancel_);
    g_clear_pointer(&pixmaps_, g_variant_unref);
    // Dropped last, because unregistering the objects above still needs the connection.
    g_clear_object(&bus_);
  }

  // The watcher needs our name to be ours before it can look at the item.
  void registerWithWatcher() {
    // Name and watcher can turn up in either order, so both callbacks come here and the later one
    // gets through. With the name owned and no watcher yet, the call returns, and
    // onWatcherAppeared tries again.
    if (!nameOwned_ || !watcherPresent_) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &SniTray::onRegistered,
                           nullptr);
  }

  // Reports a refusal to the log and leaves the tray in place, so a watcher that appears later is
  // asked again. A cancelled call stays silent because release() causes it.
  static void onRegistered(GObject* source, GAsyncResult* result, gpointer) {
    ErrorOut error;
    const Owned<GVariant> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (!reply && !error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED))
      std::cerr << "tray: the status notifier watcher refused the icon: "
                << escapeForLog(error.message()) << std::endl;
  }

  // Sets the first half of the condition for registering; if the watcher was seen earlier, the
  // icon is announced right here.
  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->nameOwned_ = true;
    t->registerWithWatcher();
  }
  // Blocks registration until the name is acquired again, since the watcher would be given a name
  // that no longer leads to this item.
  static void onNameLost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<SniTray*>(self)->nameOwned_ = false;
  }
  // A restarted watcher knows nothing of earlier items, so the icon is registered anew on each
  // appearance, provided the name is held.
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->watcherPresent_ = true;
    t->registerWithWatcher();
  }
  // Keeps a name acquired in the meantime from being announced to a watcher that has left.
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<SniTray*>(self)->watcherPresent_ = false;
  }

  // Handlers are optional, and calling an empty std::function would throw into GLib's C code.
  static void call(const std::function<void()>& fn) {
    if (fn) fn();
  }

  // --- org.kde.StatusNotifierItem

  static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    // A view makes the comparisons below compare text; comparing the raw pointers would not.
    const std::string_view m = method;
    // Sent just before Activate on Wayland: the compositor raises a window only with it.
    if (m == "ProvideXdgActivationToken" && t->handlers_.activationToken) {
      // The token is borrowed from `params` and must not be freed; the handler gets its own
      // std::string made from it.
      const gchar* token = nullptr;
      g_variant_get(params, "(&s)", &token);
      t->handlers_.activationToken(token);
    }
    // Answer first: a handler may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") call(t->handlers_.leftClick);
    if (m == "ContextMenu") call(t->handlers_.rightClick);
    // SecondaryActivate (middle click) and Scroll do nothing.
  }

  // Answers a property read with a new value whose ownership passes to GDBus. An unknown name
  // returns null, which is valid only together with a set error.
  static GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* property, GError** error, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    const std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("marlune");
    if (p == "Title") return g_variant_new_string("Marlune");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    // GDBus releases what it is given, so it gets an extra reference and the cached images survive
    // for the next read.
    if (p == "IconPixmap") return g_variant_ref(t->pixmaps_);
    // The explicit @a(iiay) is needed because an empty array gives the parser no element type to
    // infer.
    if (p == "ToolTip") return g_variant_new_parsed("('', @a(iiay) [], '', '')");
    // Tells the host that the item is more than a menu, so that it sends Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // --- com.canonical.dbusmenu

  // Returns whether the event named a known item.
  bool menuEvent(gint32 id, std::string_view event) {
    // The root has no entry in the menu table, so id 0 is accepted separately. A separator has a
    // null action name, so an event on id 2 counts as known but runs nothing, as do events other
    // than "clicked".
    const MenuEntry* e = findMenuEntry(id);
    if (!e && id != 0) return false;
    if (e && e->id && event == "clicked" && handlers_.menuItem) handlers_.menuItem(e->id);
    return true;
  }

  void getLayout(GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands over a reference of our own, unlike "&s"; the temporary own() on the next line
    // drops it once the strings are copied.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const std::vector<std::string> wanted = strings(own(names).get());
    // Every path must answer the invocation exactly once; unknownItem has done so, hence the
    // return.
    if (!knownId(parent)) return unknownItem(invocation, parent);
    // The @ inserts the finished layout as it is, and the tuple takes over its floating reference.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", kRevision, layout(parent, depth, wanted)));
  }

  void getGroupProperties(GVariant* params, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    // The ids are copied into a vector so that the empty case can be filled in below and both
    // cases share one loop.
    std::vector<gint32> list = ints(own(ids).get());
    const std::vector<std::string> wanted = strings(own(names).get());
    if (list.empty()) {  // no ids: every item
      list.push_back(0);
      for (const MenuEntry& e : kMenu) list.push_back(e.dbusId);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    // Unknown ids are left out without an error, so one stale id does not spoil the rest: a
    // request for 1 and 99 is answered for 1 alone.
    for (gint32 id : list)
      if (knownId(id)) g_variant_builder_add(&b, "(i@a{sv})", id, itemProperties(id, wanted));
    // Passing the builder's address ends it and moves its contents into the reply, so `b` needs no
    // clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
  }

  void getProperty(GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!knownId(id)) return unknownItem(invocation, id);
    // Asks for a dictionary limited to the one name, so a property the item lacks leaves it empty.
    // Asking separator 2 for "label" therefore ends in the error below. The result is floating and
    // has to be sunk before Owned can drop it.
    const Owned<GVariant> props(g_variant_ref_sink(itemProperties(id, {name})));
    const Owned<GVariant> value(g_variant_lookup_value(props.get(), name, nullptr));
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS,
                                                   "Item %d has no property %s", id, name);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  }

  void event(GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    // The two null pointers skip the event's data and timestamp, which nothing here uses.
    g_variant_get(params, "(i&svu)", &id, &name, nullptr, nullptr);
    // `name` points into the parameters; the copy stays valid whatever happens to them once the
    // call is answered.
    const std::string ev = name;
    if (!knownId(id)) return unknownItem(invocation, id);
    // Answer, and send the answer, first: "quit" ends the process at once.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Returning a value only queues the reply. The flush blocks until it is written out, so it
    // still leaves if the handler ends the process.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    menuEvent(id, ev);
  }

  // Splits the batch before running anything: known events are kept for later and unknown ids go
  // into the answer. With events for 1 and 9, the host is told [9] and then the event for 1 runs.
  void eventGroup(GVariant* params, GDBusMethodInvocation* invocation) {
    struct Ev {
      gint32 id;
      // An owned copy, because these events are handled after the parameters were answered.
      std::string name;
    };
    std::vector<Ev> events;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    gint32 id = 0;
    const gchar* name = nullptr;
    // "&s" borrows each name, so the loop has nothing to free between turns.
    while (g_variant_iter_next(it, "(i&svu)", &id, &name, nullptr, nullptr)) {
      if (knownId(id))
        events.push_back({id, name});
      else
        g_variant_builder_add(&errors, "i", id);
    }
    // g_variant_get allocated this iterator for the array, so it is ours to free.
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    // Runs after the flush for the same reason as in event(): a handler may not return.
    for (const Ev& e : events) menuEvent(e.id, e.name);
  }

  void aboutToShow(GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!knownId(id)) return unknownItem(invocation, id);
    // The menu never changes, so the host's copy is always current.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }

  // Answers with two lists: the items whose menus need refreshing, empty because the menu is
  // fixed, and the requested ids that do not exist. A request for 0 and 7 gives [] and [7].
  void aboutToShowGroup(GVariant* params, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gint32 id : ints(own(ids).get()))
      if (!knownId(id)) g_variant_builder_add(&errors, "i", id);
    // The first list is built with an explicit element type, since an empty array has no member to
    // take it from.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  }

  // One member per dbusmenu method; each reads its parameters and answers the call.
  using MenuMethod = void (SniTray::*)(GVariant* params, GDBusMethodInvocation* invocation);
  // Pairs a D-Bus method name with the member that serves it, so onMenuCall needs no chain of
  // comparisons.
  struct MenuMethodEntry {
    std::string_view name;
    MenuMethod run;
  };
  // A method added here must also be declared in the interface XML, because GDBus rejects calls
  // the registered interface does not list before they reach onMenuCall.
  static constexpr MenuMethodEntry kMenuMethods[] = {
      {"GetLayout", &SniTray::getLayout},
      {"GetGroupProperties", &SniTray::getGroupProperties},
      {"GetProperty", &SniTray::getProperty},
      {"Event", &SniTray::event},
      {"EventGroup", &SniTray::eventGroup},
      {"AboutToShow", &SniTray::aboutToShow},
      {"AboutToShowGroup", &SniTray::aboutToShowGroup},
  };

  static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer self) {
    for (const MenuMethodEntry& m : kMenuMethods) {
      // Comparing a string_view with the C string compares the text. The chosen member answers the
      // invocation itself, so the search ends here and the error below is left for names not in
      // the table.
      if (m.name == method) return (static_cast<SniTray*>(self)->*m.run)(params, invocation);
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s", method);
  }

  // Completes the call with an error, so a caller must return at once and not answer again.
  static void unknownItem(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item with id %d", id);
  }

  // These values are constants, so the tray pointer is ignored. As with the item's properties,
  // null goes together with a set error.
  static GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* property, GError** error, gpointer) {
    const std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // The raw pointers from here to `node_` are owned references that release() gives back; no
  // member destructor does it.
  GDBusConnection* bus_;
  TrayHandlers handlers_;
  // Scaled and converted once in the constructor, then shared by every IconPixmap read.
  GVariant* pixmaps_;
  GCancellable* cancel_;
  GDBusNodeInfo* node_ = nullptr;
  // Kept as a member because registration needs it again each time a watcher appears.
  std::string busName_;
  // Zero stands for "not acquired", which is what lets release() run after a failure at any step.
  guint itemReg_ = 0, menuReg_ = 0, ownId_ = 0, watchId_ = 0;
  // Both must be true before the item is registered; the name and watcher callbacks keep them
  // current.
  bool nameOwned_ = false, watcherPresent_ = false;
};

}  // namespace

bool statusNotifierWatcherOnBus(GDBusConnection* bus) {
  // Asks the bus itself whether the watcher's name has an owner, which does not start one. The
  // call blocks for at most 5000 ms.
  const Owned<GVariant> reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr));
  // Any failure, a time-out included, counts as no watcher, so Tray::create goes on to the XEmbed
  // icon.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// An export that fails throws out of the constructor, and Tray::create catches it. It passes the
// handlers by copy, so its own set is still intact for the XEmbed fallback.
std::unique_ptr<Tray> makeStatusNotifierTray(GDBusConnection* bus, GdkPixbuf* icon,
                                             TrayHandlers handlers) {
  return std::make_unique<SniTray>(bus, icon, std::move(handlers));
}

}  // namespace marlune::gtk
