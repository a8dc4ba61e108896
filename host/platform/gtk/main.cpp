// Marlune: a tray-resident chat assistant. The host reads its command line, hands it to the
// running Marlune if there is one, else builds the program (application.hpp) and runs the
// GTK main loop.
#include <gtk/gtk.h>

#include <iostream>
#include <string>
#include <vector>

#include "application.hpp"
#include "color_scheme.hpp"
#include "command_line.hpp"
#include "end_process.hpp"
#include "environment.hpp"
#include "host_config.hpp"
#include "instance.hpp"
#include "log_text.hpp"
#include "software_rendering.hpp"

using namespace marlune;

namespace {

[[noreturn]] void fatal(const std::string& what) {
  std::cerr << "error while running the application: " << escapeForLog(what) << std::endl;
  gtk::endProcess(1);
}

// No hardware acceleration: GTK and WebKit stay off the GL stack in this process. The
// session's own backend: on Wayland the window, the tray (StatusNotifierItem) and the
// shortcut (portal, or the desktop's key binding to --toggle) need no X server.
void openDisplay(const gtk::Environment& env) {
  gtk::useSoftwareRendering();
  gtk::useLeanScriptEngine();
  gtk::dropUnusableActivationTokens();
  gdk_set_allowed_backends(env.wayland ? "wayland,x11" : "x11");
  // The window's Wayland app id (and X11 class) is the program name: make it the app id, so
  // that the desktop matches the window to com.marlune.app.desktop and its icon.
  g_set_prgname(std::string(config::kBundleIdentifier).c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("cannot open the display (is DISPLAY set?)");
  gtk::followDesktopColorScheme();
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "marlune: " << escapeForLog(e.what()) << "\nTry 'marlune --help' for the options."
              << std::endl;
    return 2;
  }
  if (line.request == Request::version) {
    std::cout << config::kProductName << " " << config::kVersion << std::endl;
    return 0;
  }
  if (line.request == Request::help) {
    std::cout << usageText("marlune");
    return 0;
  }

  const gtk::Environment env = gtk::Environment::read();
  openDisplay(env);
  gtk::Instance instance;
  if (instance.anotherIsRunning()) return instance.forward(argc, argv);
  if (line.request == Request::quit) return 0;  // nothing runs that could be ended
  try {
    gtk::Application app(instance, env, line.atLogin);
    return app.run(argc, argv);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}
