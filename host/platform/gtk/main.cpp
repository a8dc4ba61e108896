// Marlune: a tray-resident chat assistant. The host builds its services, creates the
// hidden window "main" with the embedded pages, and runs the GTK main loop.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app_paths.hpp"
#include "app_services.hpp"
#include "assets.hpp"
#include "commands.hpp"
#include "desktop_services.hpp"
#include "dispatcher.hpp"
#include "end_process.hpp"
#include "file_commands.hpp"
#include "file_scope.hpp"
#include "host_config.hpp"
#include "hotkeys_x11.hpp"
#include "launch_at_login.hpp"
#include "provider_forward.hpp"
#include "provider_proxy.hpp"
#include "shortcut_service.hpp"
#include "sql_layer.hpp"
#include "tray.hpp"
#include "tray_icon_data.hpp"
#include "updater_gtk.hpp"
#include "web_shell.hpp"
#include "window_control.hpp"

namespace fs = std::filesystem;
using namespace marlune;

namespace {

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string(v) != "0";
}

fs::path programPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

[[noreturn]] void fatal(const std::string& what) {
  std::cerr << "error while running the application: " << what << std::endl;
  gtk::endProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << config::kVersion << std::endl;
    return 0;
  }
  // The view never uses hardware acceleration, so keep GTK and WebKit from loading the GL
  // stack (Mesa, LLVM) in this process: less memory and a much faster gtk_init. A value the
  // user set wins.
  setenv("GDK_GL", "disable", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // The global hot key and the XEmbed tray need X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) fatal("cannot open the display (is DISPLAY set?)");

  try {
    const fs::path appData = appDataDir();
    const bool automation = envFlag("MARLUNE_AUTOMATION");

    // The bridge's commands are added below, once every service they use exists.
    Dispatcher dispatcher;

    // Launch at login: an XDG autostart entry for this very executable.
    LaunchAtLogin launchAtLogin(programPath(), xdgConfigHome() / "autostart");

    // SQL access layer: no databases opened in advance.
    SqlLayer sql(appData);

    // File operations are confined to the application-data folder.
    const FileScope scope = FileScope::forAppData(appData);
    const FileCommands files(scope, appData);

    AssetServer assets(embeddedAssets(), std::cerr);
    gtk::WebShell shell(
        dispatcher, assets,
        {appData / "webview", xdgCacheHome() / config::kBundleIdentifier, automation});
    // Load at once: WebKit starts its processes in the background while the rest is set up.
    // Requests from the pages are only read by the main loop, so the commands added below
    // are all there before the first one is answered.
    shell.loadPages();

    gtk::GtkWindowControl window(shell.window());
    gtk::GtkClipboardService clipboard;
    gtk::SecretCredentialStore credentials;
    gtk::GioOpener opener;
    // Provider base URL: keys.json's "baseUrl", else OPENAI_BASE_URL, else the default.
    auto providerBaseUrl = [keys = appData / "keys.json"] {
      return resolveProviderBaseUrl(keys, std::getenv("OPENAI_BASE_URL"),
                                    config::kDefaultProviderBaseUrl);
    };
    AppServices services{window, clipboard, credentials, opener, providerBaseUrl};
    gtk::ProviderProxy provider(providerBaseUrl);
    shell.setSchemeInterceptor(
        [&provider](WebKitURISchemeRequest* r) { return provider.handle(r); });

    // Links the web view would leave our origin for go to the desktop, pattern permitting.
    shell.setExternalLinkHandler([&opener](const std::string& uri) {
      if (!linkMatchesPattern(uri)) return;
      try {
        opener.openUri(uri);
      } catch (const std::exception& e) {
        std::cerr << "could not open link: " << e.what() << std::endl;
      }
    });

    // Global shortcut: presses arrive on the main loop and call the page's handler.
    std::unique_ptr<ShortcutService> shortcuts;
    gtk::X11HotKeys hotkeys([&shortcuts](uint8_t modifiers, const std::string& key) {
      if (shortcuts) shortcuts->pressed(modifiers, key);
    });
    shortcuts = std::make_unique<ShortcutService>(hotkeys, shell.pageCallbacks());

    // The whole allow-list (commands.cpp); a name listed twice stops the start here.
    const CommandServices commandServices{.app = &services,
                                          .files = &files,
                                          .sql = &sql,
                                          .launchAtLogin = &launchAtLogin,
                                          .shortcuts = shortcuts.get()};
    addCommands(dispatcher, commandServices);

    // Tray: left click summons the window, the menu hides it or quits.
    gtk::TrayHandlers trayHandlers;
    trayHandlers.leftClick = [&window] { window.showAndFocus(); };
    trayHandlers.rightClick = [] {
      std::cout << "system tray received a right click" << std::endl;
    };
    trayHandlers.doubleClick = [] {
      std::cout << "system tray received a double click" << std::endl;
    };
    trayHandlers.menuItem = [&window](const std::string& id) {
      if (id == "quit") gtk::endProcess(0);  // at once: no cleanup, no confirmation
      if (id == "hide") window.hide();
    };
    GBytes* icon = g_bytes_new_static(trayIconPng().data(), trayIconPng().size());
    std::unique_ptr<gtk::Tray> tray = gtk::Tray::create(icon, trayHandlers);
    g_bytes_unref(icon);

    if (automation || envFlag("MARLUNE_SHOW_AT_START")) window.showAndFocus();

    gtk::startUpdateCheck();  // in the background, once per launch
    gtk_main();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  return 0;
}
