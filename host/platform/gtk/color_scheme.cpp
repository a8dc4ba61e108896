/*
 * Keeps GTK's dark-theme preference in step with the desktop. Three inputs are held in one shared
 * state: GTK's own preference at start, whether the theme's name is dark, and the portal's colour
 * scheme. Whenever the theme or the portal's value changes, the state is updated and apply works
 * out the result again. GTK's settings are used at once, and the portal's answer may overrule them
 * when it arrives.
 */
#include "color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <iostream>
#include <string_view>

#include "glib_owner.hpp"
#include "portal.hpp"

namespace marlune::gtk {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
enum class PortalScheme : guint32 { None = 0, Dark = 1, Light = 2 };

// Lives for the whole run, as the signal handlers reach it through state(). The portal value stays
// None until a usable answer comes.
struct State {
  GtkSettings* settings = nullptr;
  // What GTK's own settings said at start, before this file wrote the property.
  bool gtkPrefersDark = false;
  bool themeIsDark = false;
  PortalScheme portal = PortalScheme::None;
};

State& state() {
  static State s;
  return s;
}

bool endsWithDark(std::string_view name) {
  // "Adwaita-dark", "Yaru-Dark", and GTK_THEME's "Adwaita:dark".
  if (name.size() < 5) return false;
  // The last five characters are the separator and the word: "Adwaita-dark" gives "-dark". A name
  // such as "Solardark" gives "rdark" and does not count.
  std::string_view tail = name.substr(name.size() - 5);
  return (tail[0] == '-' || tail[0] == ':') && g_ascii_strncasecmp(tail.data() + 1, "dark", 4) == 0;
}

// GTK_THEME overrides the configured theme name in GTK, so it is looked at first. While it is set,
// a change of the theme name makes no difference here.
bool themeNameIsDark(GtkSettings* settings) {
  const char* env = g_getenv("GTK_THEME");
  if (env && *env) return endsWithDark(env);
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const Owned<char> owned(name);
  return name && endsWithDark(name);
}

// An explicit portal choice wins in both directions: with "Adwaita-dark" and the portal at 2 the
// result is light, while at 0 it stays dark.
void apply() {
  State& s = state();
  bool dark = s.gtkPrefersDark || s.themeIsDark;
  if (s.portal == PortalScheme::Dark) dark = true;
  if (s.portal == PortalScheme::Light) dark = false;
  gboolean current = FALSE;
  g_object_get(s.settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  // Written only when it differs, so GTK does not announce a change and restyle for nothing.
  if (static_cast<bool>(current) != dark)
    g_object_set(s.settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Read wraps the value in one more variant than ReadOne; unwrap however many there are.
void takePortalValue(GVariant* value) {
  // Works on a reference of its own, so the caller's stays valid. A Read reply still holds a
  // variant around the number and takes one turn of the loop; a ReadOne reply takes none.
  Owned<GVariant> inner = ownRef(value);
  while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) {
    inner.reset(g_variant_get_variant(inner.get()));
  }
  if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) {
    const guint32 v = g_variant_get_uint32(inner.get());
    // Values above 2 count as no preference, so a 3 leaves the decision to GTK's settings. A value
    // of another type is ignored and the last one stays.
    state().portal = v <= 2 ? static_cast<PortalScheme>(v) : PortalScheme::None;
    apply();
  }
}

void onSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer) {
  // Checked first because g_variant_get requires the format to match the type. The two strings it
  // yields are borrowed from the parameters; the value is owned.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  const Owned<GVariant> owned(value);
  // The subscription filters by namespace only, so other appearance settings arrive here too and
  // are dropped by the key.
  if (std::strcmp(ns, kAppearance) == 0 && std::strcmp(key, kColorScheme) == 0)
    takePortalValue(value);
}

void readPortal(GDBusConnection* bus, bool readOne);

void onRead(GObject* source, GAsyncResult* result, gpointer readOne) {
  ErrorOut error;
  Owned<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    const Owned<GVariant> owned(value);
    // Only an unknown ReadOne leads to a second call. That one passes false, so a failing Read
    // cannot start another round.
    takePortalValue(value);
  } else if (readOne && error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    // Portals older than version 2 have only Read.
    readPortal(G_DBUS_CONNECTION(source), false);
  }
  // Otherwise there is no portal, or one without the setting: GTK's settings decide.
}

void readPortal(GDBusConnection* bus, bool readOne) {
  // The flag travels as the callback's pointer, null for Read, so onRead knows which method was
  // called.
  g_dbus_connection_call(bus, kPortalBusName, kPortalObjectPath, kSettingsInterface,
                         readOne ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onRead, GINT_TO_POINTER(readOne));
}

void onBus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  // Subscribed before asking, so a change in between is not lost. Kept for the whole run.
  g_dbus_connection_signal_subscribe(bus, kPortalBusName, kSettingsInterface, "SettingChanged",
                                     kPortalObjectPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                     onSettingChanged, nullptr, nullptr);
  readPortal(bus, true);
}

}  // namespace

void followDesktopColorScheme() {
  State& s = state();
  s.settings = gtk_settings_get_default();
  if (!s.settings) return;
  gboolean prefersDark = FALSE;
  g_object_get(s.settings, "gtk-application-prefer-dark-theme", &prefersDark, nullptr);
  // Must be read before the first apply, which may overwrite this same property; read later, it
  // could return our own choice.
  s.gtkPrefersDark = prefersDark;
  s.themeIsDark = themeNameIsDark(s.settings);
  apply();
  // Only the theme's name is watched. Watching the preference itself would react to our own
  // writes.
  g_signal_connect(s.settings, "notify::gtk-theme-name",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                     state().themeIsDark = themeNameIsDark(state().settings);
                     apply();
                   }),
                   nullptr);
  // The portal answers asynchronously, so start-up does not wait for it.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBus, nullptr);
}

}  // namespace marlune::gtk
