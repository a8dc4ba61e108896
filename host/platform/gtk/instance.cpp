#include "instance.hpp"

#include <iostream>
#include <vector>

#include "end_process.hpp"
#include "error.hpp"
#include "host_config.hpp"

namespace marlune::gtk {

Instance::Instance()
    : app_(gtk_application_new(std::string(config::kBundleIdentifier).c_str(),
                               static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                              G_APPLICATION_SEND_ENVIRONMENT))) {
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
    std::cerr << "could not register on the session bus: " << error.message() << std::endl;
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
  if (!reply) std::cerr << "could not release the instance name: " << error.message() << std::endl;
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
