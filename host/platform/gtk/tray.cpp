#include "tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace marlune::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// Square sizes offered to StatusNotifier hosts; they pick the closest to their panel.
constexpr int kPixmapSizes[] = {22, 32, 64};

// The menu, top to bottom. The numbers are the dbusmenu item ids (0 is the root); a
// separator has no menu id.
struct MenuEntry {
  gint32 dbusId;
  const char* id;
  const char* label;
};
constexpr MenuEntry kMenu[] = {
    {1, "hide", "Hide"},
    {2, nullptr, nullptr},
    {3, "quit", "Quit Marlune"},
};

const MenuEntry* findEntry(gint32 dbusId) {
  for (const MenuEntry& e : kMenu)
    if (e.dbusId == dbusId) return &e;
  return nullptr;
}

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)XML";

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

PixbufPtr decodePng(GBytes* png) {
  GError* error = nullptr;
  GInputStream* in = g_memory_input_stream_new_from_bytes(png);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (!pixbuf) {
    std::string msg = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot decode the tray icon: " + msg);
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    GdkPixbuf* withAlpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = withAlpha;
  }
  return PixbufPtr(pixbuf);
}

// IconPixmap: a(iiay), each image ARGB32 in network byte order, not premultiplied.
GVariant* iconPixmaps(GdkPixbuf* source) {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    PixbufPtr scaled(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER));
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const int channels = gdk_pixbuf_get_n_channels(scaled.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
    std::vector<guchar> argb;
    argb.reserve(static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      const guchar* row = pixels + static_cast<size_t>(y) * stride;
      for (int x = 0; x < size; ++x) {
        const guchar* p = row + static_cast<size_t>(x) * channels;
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&images, "(ii@ay)", size, size, data);
  }
  return g_variant_ref_sink(g_variant_builder_end(&images));
}

bool watcherOnBus(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// ---------------------------------------------------------------------------------------------
// StatusNotifierItem + com.canonical.dbusmenu

class SniTray : public Tray {
 public:
  SniTray(GDBusConnection* bus, GdkPixbuf* icon, TrayHandlers handlers)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        handlers_(std::move(handlers)),
        pixmaps_(iconPixmaps(icon)),
        cancel_(g_cancellable_new()) {
    static std::atomic<int> counter{0};
    busName_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);

    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node_) fail(error);

    static const GDBusInterfaceVTable itemVTable = {
        &SniTray::onItemCall, &SniTray::onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuVTable = {
        &SniTray::onMenuCall, &SniTray::onMenuProperty, nullptr, {}};
    // Calls arrive in the thread-default context of this thread: the main loop.
    itemReg_ = g_dbus_connection_register_object(
        bus_, kItemPath, g_dbus_node_info_lookup_interface(node_, "org.kde.StatusNotifierItem"),
        &itemVTable, this, nullptr, &error);
    if (!itemReg_) fail(error);
    menuReg_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(node_, "com.canonical.dbusmenu"),
        &menuVTable, this, nullptr, &error);
    if (!menuReg_) fail(error);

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
  [[noreturn]] void fail(GError* error) {
    std::string msg = error ? error->message : "unknown error";
    g_clear_error(&error);
    release();
    throw std::runtime_error("cannot export the tray item: " + msg);
  }

  void release() {
    if (cancel_) g_cancellable_cancel(cancel_);
    if (watchId_) g_bus_unwatch_name(watchId_);
    if (ownId_) g_bus_unown_name(ownId_);
    if (menuReg_) g_dbus_connection_unregister_object(bus_, menuReg_);
    if (itemReg_) g_dbus_connection_unregister_object(bus_, itemReg_);
    watchId_ = ownId_ = menuReg_ = itemReg_ = 0;
    g_clear_pointer(&node_, g_dbus_node_info_unref);
    g_clear_object(&cancel_);
    g_clear_pointer(&pixmaps_, g_variant_unref);
    g_clear_object(&bus_);
  }

  // The watcher needs our name to be ours before it can look at the item.
  void registerWithWatcher() {
    if (!nameOwned_ || !watcherPresent_) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &SniTray::onRegistered,
                           nullptr);
  }

  static void onRegistered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        std::cerr << "tray: the status notifier watcher refused the icon: " << error->message
                  << std::endl;
      g_error_free(error);
    }
  }

  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->nameOwned_ = true;
    t->registerWithWatcher();
  }
  static void onNameLost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<SniTray*>(self)->nameOwned_ = false;
  }
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->watcherPresent_ = true;
    t->registerWithWatcher();
  }
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<SniTray*>(self)->watcherPresent_ = false;
  }

  static void call(const std::function<void()>& fn) {
    if (fn) fn();
  }

  // --- org.kde.StatusNotifierItem

  static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    const std::string_view m = method;
    // Answer first: a handler may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") call(t->handlers_.leftClick);
    if (m == "ContextMenu") call(t->handlers_.rightClick);
    // SecondaryActivate (middle click) and Scroll do nothing.
  }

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
    if (p == "IconPixmap") return g_variant_ref(t->pixmaps_);
    if (p == "ToolTip") return g_variant_new_parsed("('', @a(iiay) [], '', '')");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // --- com.canonical.dbusmenu

  static constexpr guint32 kRevision = 1;

  // An item's properties, limited to `names` unless that is empty.
  static GVariant* itemProperties(gint32 id, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
      bool wanted = names.empty();
      for (const std::string& n : names) wanted = wanted || n == key;
      if (wanted)
        g_variant_builder_add(&b, "{sv}", key, value);
      else
        g_variant_unref(g_variant_ref_sink(value));
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const MenuEntry* e = findEntry(id)) {
      if (e->id) {
        add("label", g_variant_new_string(e->label));
        add("enabled", g_variant_new_boolean(TRUE));
      } else {
        add("type", g_variant_new_string("separator"));
      }
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (const MenuEntry& e : kMenu)
        g_variant_builder_add(&children, "v", layout(e.dbusId, depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, itemProperties(id, names),
                         g_variant_builder_end(&children));
  }

  static bool knownId(gint32 id) { return id == 0 || findEntry(id); }

  static std::vector<std::string> strings(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    const gchar* s;
    g_variant_iter_init(&it, as);
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  static std::vector<gint32> ints(GVariant* ai) {
    gsize n = 0;
    const auto* data =
        static_cast<const gint32*>(g_variant_get_fixed_array(ai, &n, sizeof(gint32)));
    return std::vector<gint32>(data, data + n);
  }

  // Returns whether the event named a known item.
  bool menuEvent(gint32 id, std::string_view event) {
    const MenuEntry* e = findEntry(id);
    if (!e && id != 0) return false;
    if (e && e->id && event == "clicked" && handlers_.menuItem) handlers_.menuItem(e->id);
    return true;
  }

  static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    const std::string_view m = method;

    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      std::vector<std::string> wanted = strings(names);
      g_variant_unref(names);
      if (!knownId(parent)) return unknownItem(invocation, parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kRevision, layout(parent, depth, wanted)));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      std::vector<gint32> list = ints(ids);
      std::vector<std::string> wanted = strings(names);
      g_variant_unref(ids);
      g_variant_unref(names);
      if (list.empty()) {  // no ids: every item
        list.push_back(0);
        for (const MenuEntry& e : kMenu) list.push_back(e.dbusId);
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (gint32 id : list)
        if (knownId(id)) g_variant_builder_add(&b, "(i@a{sv})", id, itemProperties(id, wanted));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!knownId(id)) return unknownItem(invocation, id);
      GVariant* props = g_variant_ref_sink(itemProperties(id, {name}));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (!value)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS,
                                                     "Item %d has no property %s", id, name);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      const std::string ev = event;
      if (!knownId(id)) return unknownItem(invocation, id);
      // Answer, and send the answer, first: "quit" ends the process at once.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_flush_sync(t->bus_, nullptr, nullptr);
      t->menuEvent(id, ev);
    } else if (m == "EventGroup") {
      struct Ev {
        gint32 id;
        std::string name;
      };
      std::vector<Ev> events;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      gint32 id = 0;
      const gchar* name = nullptr;
      while (g_variant_iter_next(it, "(i&svu)", &id, &name, nullptr, nullptr)) {
        if (knownId(id))
          events.push_back({id, name});
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      g_dbus_connection_flush_sync(t->bus_, nullptr, nullptr);
      for (const Ev& e : events) t->menuEvent(e.id, e.name);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!knownId(id)) return unknownItem(invocation, id);
      // The menu never changes, so the host's copy is always current.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : ints(ids))
        if (!knownId(id)) g_variant_builder_add(&errors, "i", id);
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "No method %s", method);
    }
  }

  static void unknownItem(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item with id %d", id);
  }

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

  GDBusConnection* bus_;
  TrayHandlers handlers_;
  GVariant* pixmaps_;
  GCancellable* cancel_;
  GDBusNodeInfo* node_ = nullptr;
  std::string busName_;
  guint itemReg_ = 0, menuReg_ = 0, ownId_ = 0, watchId_ = 0;
  bool nameOwned_ = false, watcherPresent_ = false;
};

// ---------------------------------------------------------------------------------------------
// XEmbed fallback: GtkStatusIcon (deprecated in GTK 3, but the only XEmbed tray API it has)

class StatusIconTray : public Tray {
 public:
  StatusIconTray(GdkPixbuf* icon, TrayHandlers handlers) : handlers_(std::move(handlers)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const MenuEntry& e : kMenu) {
      GtkWidget* item =
          e.id ? gtk_menu_item_new_with_label(e.label) : gtk_separator_menu_item_new();
      if (e.id) {
        g_object_set_data(G_OBJECT(item), "marlune-menu-id", const_cast<char*>(e.id));
        g_signal_connect(item, "activate", G_CALLBACK(&StatusIconTray::onMenuItem), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    g_signal_connect(menu_, "button-press-event", G_CALLBACK(&StatusIconTray::onMenuPress), this);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon_ = gtk_status_icon_new_from_pixbuf(icon);
    gtk_status_icon_set_title(icon_, "Marlune");
    gtk_status_icon_set_has_tooltip(icon_, FALSE);
    gtk_status_icon_set_visible(icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIconTray::onPress), this);
  }

  ~StatusIconTray() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_signal_handlers_disconnect_by_data(menu_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

 private:
  // Clicks are taken on the press. The menu opens on a left click as well as a right one.
  static gboolean onPress(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    if (event->type == GDK_2BUTTON_PRESS) {
      if (t->handlers_.doubleClick) t->handlers_.doubleClick();
      return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    t->lastPressTime_ = event->time;
    t->lastPressButton_ = event->button;
    if (event->button == GDK_BUTTON_PRIMARY) {
      if (t->handlers_.leftClick) t->handlers_.leftClick();
    } else if (event->button == GDK_BUTTON_SECONDARY) {
      if (t->handlers_.rightClick) t->handlers_.rightClick();
    } else {
      return FALSE;
    }
    gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  // The menu opened by the first press of a double click grabs the pointer, so the second
  // press reaches the menu instead of the icon and GDK never reports a double click there.
  // Recognise it here; the menu still treats the press as usual (a press outside closes it).
  static gboolean onMenuPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    if (event->type == GDK_BUTTON_PRESS && t->secondPressOnIcon(*event)) {
      t->lastPressTime_ = 0;
      if (t->handlers_.doubleClick) t->handlers_.doubleClick();
    }
    return FALSE;
  }

  bool secondPressOnIcon(const GdkEventButton& e) const {
    if (lastPressTime_ == 0 || e.button != lastPressButton_) return false;
    gint maxMs = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &maxMs, nullptr);
    if (e.time - lastPressTime_ > static_cast<guint32>(maxMs)) return false;
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool placed = gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return placed && e.x_root >= area.x && e.x_root < area.x + area.width && e.y_root >= area.y &&
           e.y_root < area.y + area.height;
  }

  static void onMenuItem(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "marlune-menu-id"));
    if (id && t->handlers_.menuItem) t->handlers_.menuItem(id);
  }

  TrayHandlers handlers_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  guint32 lastPressTime_ = 0;  // X server time of the last press on the icon
  guint lastPressButton_ = 0;
};

}  // namespace

Tray::~Tray() = default;

std::unique_ptr<Tray> Tray::create(GBytes* pngIcon, TrayHandlers handlers) {
  PixbufPtr icon = decodePng(pngIcon);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) g_clear_error(&error);

  std::unique_ptr<Tray> tray;
  if (bus && watcherOnBus(bus)) {
    try {
      tray = std::make_unique<SniTray>(bus, icon.get(), handlers);
    } catch (const std::exception& e) {
      std::cerr << "tray: " << e.what() << "; using the XEmbed tray" << std::endl;
    }
  }
  if (bus) g_object_unref(bus);
  // No StatusNotifier host to show the item: an XEmbed tray may still be there.
  if (!tray) tray = std::make_unique<StatusIconTray>(icon.get(), std::move(handlers));
  return tray;
}

}  // namespace marlune::gtk
