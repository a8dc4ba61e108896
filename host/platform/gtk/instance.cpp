#include "instance.hpp"

#include <cstring>
#include <iostream>
#include <vector>

#include "activation_token.hpp"
#include "end_process.hpp"
#include "error.hpp"
#include "host_config.hpp"
#include "log_text.hpp"

// GtkApplication hands a start's startup id or activation token (its platform data, which
// any process of the session can send over the bus) to the display server before any of our
// code sees it; a huge one there ends the program (BadLength). This subclass drops, before
// that, every one that is not short printable text.
struct MarluneApplication {
  GtkApplication parent;
};
struct MarluneApplicationClass {
  GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(MarluneApplication, marlune_application, GTK_TYPE_APPLICATION)

static void marlune_application_before_emit(GApplication* app, GVariant* platformData) {
  GVariantBuilder clean;
  g_variant_builder_init(&clean, G_VARIANT_TYPE_VARDICT);
  if (platformData && g_variant_is_of_type(platformData, G_VARIANT_TYPE_VARDICT)) {
    GVariantIter it;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&it, platformData);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      bool keep = true;
      if (std::strcmp(key, "desktop-startup-id") == 0 ||
          std::strcmp(key, "activation-token") == 0) {
        gsize length = 0;
        const char* text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                               ? g_variant_get_string(value, &length)
                               : nullptr;
        keep = text && marlune::acceptableActivationToken(std::string_view(text, length));
        if (!keep)
          std::cerr << "ignored the " << key << " of " << g_variant_get_size(value)
                    << " bytes that is not short printable text" << std::endl;
      }
      if (keep) g_variant_builder_add(&clean, "{sv}", key, value);
      g_variant_unref(value);
    }
  }
  GVariant* data = g_variant_ref_sink(g_variant_builder_end(&clean));
  G_APPLICATION_CLASS(marlune_application_parent_class)->before_emit(app, data);
  g_variant_unref(data);
}

static void marlune_application_init(MarluneApplication*) {}

static void marlune_application_class_init(MarluneApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->before_emit = marlune_application_before_emit;
}

namespace marlune::gtk {

Instance::Instance()
    : app_(GTK_APPLICATION(
          g_object_new(marlune_application_get_type(), "application-id",
                       std::string(config::kBundleIdentifier).c_str(), "flags",
                       static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                      G_APPLICATION_SEND_ENVIRONMENT),
                       nullptr))) {
  g_signal_connect(app_.get(), "command-line", G_CALLBACK(&Instance::onCommandLine), this);
}

Instance::~Instance() = default;

void Instance::addActions(const GActionEntry* entries, int count, gpointer data) {
  g_action_map_add_action_entries(G_ACTION_MAP(app_.get()), entries, count, data);
}

void Instance::activate(const char* action) {
  if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app_.get()), action)) {
    g_action_activate(a, nullptr);
  }
}

bool Instance::anotherIsRunning() {
  ErrorOut error;
  if (!g_application_register(G_APPLICATION(app_.get()), nullptr, &error)) {
    // No session bus: run on our own rather than not at all.
    std::cerr << "could not register on the session bus: " << escapeForLog(error.message())
              << std::endl;
    return false;
  }
  return g_application_get_is_remote(G_APPLICATION(app_.get()));
}

int Instance::forward(int argc, char** argv) {
  return g_application_run(G_APPLICATION(app_.get()), argc, argv);
}

int Instance::run(int argc, char** argv, Handler handler) {
  handler_ = std::move(handler);
  // No window of GtkApplication's keeps it running: the tray program lives until it quits.
  g_application_hold(G_APPLICATION(app_.get()));
  return g_application_run(G_APPLICATION(app_.get()), argc, argv);
}

int Instance::onCommandLine(GApplication*, GApplicationCommandLine* line, gpointer self) {
  auto* instance = static_cast<Instance*>(self);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  CommandLine parsed;
  try {
    parsed = parseCommandLine(args);
  } catch (const HostError& e) {
    // A start of another version may send what this one does not know.
    g_application_command_line_printerr(line, "marlune: %s\n", e.what());
    return 2;
  }
  const char* token = g_application_command_line_getenv(line, "XDG_ACTIVATION_TOKEN");
  const bool remote = g_application_command_line_get_is_remote(line);
  if (!instance->handler_) return 0;
  return instance->handler_(parsed, remote, token ? token : "");
}

void Instance::releaseName() {
  if (released_) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_.get()));
  if (!bus) return;
  released_ = true;
  ErrorOut error;
  Owned<GVariant> reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(app_.get()))),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply)
    std::cerr << "could not release the instance name: " << escapeForLog(error.message())
              << std::endl;
}

void Instance::quitSoon() {
  // After the command-line handler returns, its answer is queued; flush it, then end.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* instance = static_cast<Instance*>(self);
        if (GDBusConnection* bus =
                g_application_get_dbus_connection(G_APPLICATION(instance->app_.get())))
          g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        endProcess(0);
      },
      this);
}

}  // namespace marlune::gtk
