/*
 * Registers global shortcuts with the desktop portal over D-Bus and turns its activation signals
 * into presses. The first grab opens a session asynchronously; grabs made meanwhile only record
 * what is wanted, and the session's answer then binds everything together. Portal methods that act
 * on shortcuts share one request path, where the result arrives as a separate Response signal and
 * not in the method's reply. The map of wanted accelerators ties it together: it shapes the list
 * sent to the desktop and decides whether an activation is reported.
 */
#include "hotkeys_portal.hpp"

#include <gdk/gdk.h>

#include <iostream>

#include "glib_owner.hpp"
#include "log_text.hpp"
#include "main_loop.hpp"
#include "portal.hpp"

namespace marlune::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// The portal's names of our shortcuts, and what the desktop shows the user for each.
struct Shortcut {
  HotKeyUse use;
  const char* id;
  const char* description;
};
constexpr Shortcut kShortcuts[] = {
    {HotKeyUse::summon, "summon", "Show Marlune"},
    {HotKeyUse::ask, "ask", "Ask Marlune about the selection"},
};

// What one outstanding request needs until its Response signal comes. The signal subscription owns
// it and deletes it when unsubscribed.
struct PendingRequest {
  GDBusConnection* bus;
  guint subscription;
  std::function<void(guint32, GVariant*)> onResponse;
};

}  // namespace

// Builds the portal's text form of a combination: Control and Shift with the letter k give
// "CTRL+SHIFT+k". An empty result means there is no key or no name for it, and the shortcut is
// then offered without a preferred trigger.
std::string portalTrigger(const Accelerator& accelerator) {
  if (!accelerator.key) return "";
  const unsigned long sym = keysymForKey(*accelerator.key);
  const char* name = sym ? gdk_keyval_name(static_cast<guint>(sym)) : nullptr;
  if (!name) return "";
  std::string text;
  if (accelerator.modifiers & modifier::kControl) text += "CTRL+";
  if (accelerator.modifiers & modifier::kAlt) text += "ALT+";
  if (accelerator.modifiers & modifier::kShift) text += "SHIFT+";
  if (accelerator.modifiers & modifier::kSuper) text += "LOGO+";
  return text + name;
}

std::unique_ptr<PortalHotKeys> PortalHotKeys::create(PressHandler onPress) {
  Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return nullptr;
  // Reading the interface's version doubles as a test that the portal offers global shortcuts. It
  // starts no service and waits at most two seconds; null tells the caller that this backend is
  // unavailable.
  Owned<GVariant> version(g_dbus_connection_call_sync(
      bus.get(), kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr));
  if (!version) return nullptr;
  return std::unique_ptr<PortalHotKeys>(new PortalHotKeys(std::move(bus), std::move(onPress)));
}

PortalHotKeys::PortalHotKeys(Owned<GDBusConnection> bus, PressHandler onPress)
    : bus_(std::move(bus)), onPress_(std::move(onPress)) {
  // The subscription holds a bare pointer to this object, which is why the destructor must remove
  // it.
  activatedSub_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kPortalBusName, kInterface, "Activated", kPortalObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &PortalHotKeys::onActivated, this, nullptr);
}

PortalHotKeys::~PortalHotKeys() {
  g_dbus_connection_signal_unsubscribe(bus_.get(), activatedSub_);
}

void PortalHotKeys::grab(const Accelerator& accelerator, HotKeyUse use) {
  runOnMain([this, &accelerator, use] {
    // Recorded before anything is sent, because both the session options and the bind call build
    // their list from this map.
    wanted_[use] = accelerator;
    if (!session_.empty()) {
      // Sends the whole list again, not just the new shortcut.
      bind();
      return;
    }
    if (creatingSession_) return;  // bound once the session is there
    creatingSession_ = true;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string("marlune"));
    // Plasma 5.27 takes the shortcuts from here rather than from BindShortcuts.
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcutsVariant());
    request(
        "CreateSession", [](PortalHotKeys&, GVariant* o) { return g_variant_new("(@a{sv})", o); },
        &options,
        [this](guint32 code, GVariant* results) {
          // Cleared on refusal too, so a later grab can try to open a session again.
          creatingSession_ = false;
          const gchar* handle = nullptr;
          // Code 0 is the portal's success. The handle points into the results, so it is copied
          // into session_ below.
          if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
            std::cerr << "the desktop refused a global shortcuts session (" << code << ")"
                      << std::endl;
            return;
          }
          session_ = handle;
          // The shortcut may have been given up while the session was being created.
          if (!wanted_.empty()) bind();
        });
  });
}

void PortalHotKeys::ungrab(const Accelerator& accelerator, HotKeyUse use) {
  runOnMain([this, &accelerator, use] {
    // The portal has no way to unbind: presses of a shortcut given up are ignored.
    auto it = wanted_.find(use);
    // The accelerator is compared so that a late ungrab cannot drop its successor: after grabbing
    // B for a use that had A, ungrabbing A leaves B in place.
    if (it != wanted_.end() && it->second == accelerator) wanted_.erase(it);
  });
}

// Builds the list both portal calls send. With nothing wanted it still holds one entry, "summon",
// with a description and no trigger. The result is a floating reference, which the variant it is
// put into takes over.
GVariant* PortalHotKeys::shortcutsVariant() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const Shortcut& s : kShortcuts) {
    auto it = wanted_.find(s.use);
    // "summon" is always offered, as it always was; "ask" only once the user chose one.
    if (it == wanted_.end() && s.use != HotKeyUse::summon) continue;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description));
    const std::string trigger = it != wanted_.end() ? portalTrigger(it->second) : "";
    if (!trigger.empty()) {
      // This is only a preference; the desktop may assign another combination, so the one it
      // reports is logged after binding.
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(trigger.c_str()));
    }
    g_variant_builder_add(&list, "(s@a{sv})", s.id, g_variant_builder_end(&props));
  }
  return g_variant_builder_end(&list);
}

void PortalHotKeys::bind() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  request(
      "BindShortcuts",
      [](PortalHotKeys& self, GVariant* o) {
        return g_variant_new("(o@a(sa{sv})s@a{sv})", self.session_.c_str(), self.shortcutsVariant(),
                             "", o);
      },
      &options,
      [](guint32 code, GVariant* results) {
        // Null when the answer carries no such list, as it may on refusal.
        Owned<GVariant> bound(g_variant_lookup_value(results, "shortcuts", nullptr));
        std::string triggers;
        if (bound) {
          GVariantIter it;
          g_variant_iter_init(&it, bound.get());
          const gchar* id = nullptr;
          GVariant* props = nullptr;
          while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
            // Each turn hands out a new reference to the properties, released at the end of the
            // turn.
            Owned<GVariant> owned(props);
            const gchar* desc = nullptr;
            if (g_variant_lookup(props, "trigger_description", "&s", &desc)) triggers += desc;
          }
        }
        if (code != 0) {
          std::cerr << "the desktop did not bind the global shortcut (" << code << ")" << std::endl;
        } else {
          std::cout << "global shortcut bound through the desktop portal"
                    << (triggers.empty() ? "" : ": " + triggers) << std::endl;
        }
      });
}

// Sends one portal method and arranges for onResponse to get its result. `options` must be an
// initialized, still open builder: the handle token is added here and the builder is ended here.
// `params` then wraps the options in the method's full argument tuple.
void PortalHotKeys::request(const char* method,
                            GVariant* (*params)(PortalHotKeys&, GVariant* options),
                            GVariantBuilder* options, Response onResponse) {
  // A fresh number for each request keeps the answers of overlapping requests apart.
  const std::string token = "marlune" + std::to_string(++tokens_);
  std::string sender = g_dbus_connection_get_unique_name(bus_.get()) + 1;  // without the ':'
  for (char& c : sender)
    if (c == '.') c = '_';
  // The portal derives the request's object path from the sender and token, so it can be worked
  // out in advance: sender ":1.42" and token "marlune3" give a path ending in
  // "/request/1_42/marlune3".
  const std::string path = std::string(kPortalObjectPath) + "/request/" + sender + "/" + token;
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

  auto* pending = new PendingRequest{bus_.get(), 0, std::move(onResponse)};
  // Subscribed before the call is sent; otherwise a quick Response could pass before anyone
  // listens.
  pending->subscription = g_dbus_connection_signal_subscribe(
      bus_.get(), kPortalBusName, "org.freedesktop.portal.Request", "Response", path.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer data) {
        auto* p = static_cast<PendingRequest*>(data);
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(args, "(u@a{sv})", &code, &results);
        // The "@" format returned a new reference, which must last until the callback has run.
        Owned<GVariant> owned(results);
        p->onResponse(code, results);
        // A request is answered once, so its subscription ends here. Nothing may use the record
        // after this line.
        g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);  // frees p
      },
      pending, [](gpointer data) { delete static_cast<PendingRequest*>(data); });

  GVariant* args = params(*this, g_variant_builder_end(options));
  g_dbus_connection_call(
      bus_.get(), kPortalBusName, kPortalObjectPath, kInterface, method, args,
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer name) {
        ErrorOut error;
        Owned<GVariant> reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (!reply) {
          std::cerr << "the global shortcuts portal failed " << static_cast<const char*>(name)
                    << ": " << escapeForLog(error.message()) << std::endl;
        }
      },
      const_cast<char*>(method));
}

void PortalHotKeys::onActivated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* params, gpointer data) {
  auto* self = static_cast<PortalHotKeys*>(data);
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  // Both strings are borrowed from params and need no freeing.
  g_variant_get_child(params, 0, "&o", &session);
  g_variant_get_child(params, 1, "&s", &id);
  // The subscription does not filter by session, so activations for another one are dropped here.
  if (self->session_ != session) return;
  for (const Shortcut& s : kShortcuts) {
    if (std::string_view(id) != s.id) continue;
    auto it = self->wanted_.find(s.use);
    // The desktop may still send a shortcut that has been given up.
    if (it == self->wanted_.end()) return;
    // Copied: the handler may end up ungrabbing it.
    const Accelerator a = it->second;
    // Reports the accelerator that was asked for, even if the user gave the shortcut another
    // combination in the desktop's settings.
    if (self->onPress_ && a.key) self->onPress_(a.modifiers, *a.key);
    return;
  }
}

}  // namespace marlune::gtk
