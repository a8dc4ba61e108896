// Marlune: a tray-resident chat assistant. The host reads its command line, hands it to the
// running Marlune if there is one, else builds its services, creates the hidden window
// "main" with the embedded pages, and runs the GTK main loop.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app_paths.hpp"
#include "app_services.hpp"
#include "assets.hpp"
#include "color_scheme.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "desktop_services.hpp"
#include "dispatcher.hpp"
#include "end_process.hpp"
#include "file_commands.hpp"
#include "file_scope.hpp"
#include "fs_util.hpp"
#include "host_config.hpp"
#include "hotkeys_portal.hpp"
#include "hotkeys_x11.hpp"
#include "instance.hpp"
#include "launch_at_login.hpp"
#include "log_text.hpp"
#include "page_keeper.hpp"
#include "page_release.hpp"
#include "provider_forward.hpp"
#include "provider_proxy.hpp"
#include "shortcut_service.hpp"
#include "software_rendering.hpp"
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

// What the user binds in the desktop's keyboard settings when no program may take a key.
std::string toggleCommand(const fs::path& program) {
  std::string p = program.empty() ? "marlune" : program.string();
  if (p.find_first_of(" \t\"'\\$`") != std::string::npos) {
    std::string quoted = "'";
    for (char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    p = quoted + "'";
  }
  return p + " --toggle";
}

[[noreturn]] void fatal(const std::string& what) {
  std::cerr << "error while running the application: " << escapeForLog(what) << std::endl;
  gtk::endProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "marlune: " << e.what() << "\nTry 'marlune --help' for the options." << std::endl;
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

  // No hardware acceleration: GTK and WebKit stay off the GL stack in this process.
  gtk::useSoftwareRendering();
  // The session's own backend: on Wayland the window, the tray (StatusNotifierItem) and the
  // shortcut (portal, or the desktop's key binding to --toggle) need no X server.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  gdk_set_allowed_backends(wayland && *wayland ? "wayland,x11" : "x11");
  // The window's Wayland app id (and X11 class) is the program name: make it the app id, so
  // that the desktop matches the window to com.marlune.app.desktop and its icon.
  g_set_prgname(std::string(config::kBundleIdentifier).c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("cannot open the display (is DISPLAY set?)");
  gtk::followDesktopColorScheme();

  gtk::Instance instance;
  if (instance.anotherIsRunning()) return instance.forward(argc, argv);
  if (line.request == Request::quit) return 0;  // nothing runs that could be ended

  try {
    const fs::path appData = appDataDir();
    const fs::path cacheDir = xdgCacheHome() / config::kBundleIdentifier;
    const bool automation = envFlag("MARLUNE_AUTOMATION");
    // A new account or a container may lack any of them; the rest of start-up assumes them.
    for (const fs::path& dir : {appData, appData / "webview", cacheDir}) {
      createPrivateDirectories(dir);
    }
    // Temporary files of writes a crash or a kill interrupted.
    removeStaleTemporaries(appData);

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
    gtk::WebShell shell(dispatcher, assets, {appData / "webview", cacheDir, automation});
    // Load at once: WebKit starts its processes in the background while the rest is set up.
    // Requests from the pages are only read by the main loop, so the commands added below
    // are all there before the first one is answered.
    shell.loadPages();

    // Hidden this long, the pages' web process is ended to give its memory back; the next
    // summon loads them again with their state. MARLUNE_RELEASE_AFTER_SECONDS overrides the
    // delay ("0": never).
    PageKeeper::Timing releaseTiming;
    try {
      releaseTiming.release = releaseDelayFrom(std::getenv("MARLUNE_RELEASE_AFTER_SECONDS"));
    } catch (const std::exception& e) {
      std::cerr << e.what() << "; using " << kDefaultReleaseDelay.count() / 1000 << " s"
                << std::endl;
      releaseTiming.release = kDefaultReleaseDelay;
    }
    gtk::PageRelease release(shell, releaseTiming);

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
        opener.openUri(linkToOpen(uri));
      } catch (const std::exception& e) {
        std::cerr << "could not open link: " << escapeForLog(e.what()) << std::endl;
      }
    });

    // Global shortcut: presses arrive on the main loop and call the page's handler. X11 key
    // grabs on an X11 display, else the desktop's portal, else none (the user binds
    // `marlune --toggle` in the desktop). MARLUNE_HOTKEYS=x11|portal|none picks one.
    std::unique_ptr<ShortcutService> shortcuts;
    const auto onPress = [&shortcuts](uint8_t modifiers, const std::string& key) {
      if (shortcuts) shortcuts->pressed(modifiers, key);
    };
    const char* forced = std::getenv("MARLUNE_HOTKEYS");
    const std::string wanted = forced && *forced ? forced : "";
    std::unique_ptr<HotKeyBackend> hotkeys;
    ShortcutWay way{"none", toggleCommand(programPath())};
    const bool x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
    if ((wanted.empty() && x11) || wanted == "x11") {
      hotkeys = std::make_unique<gtk::X11HotKeys>(onPress);
      way.mode = "x11";
    } else if (wanted != "none") {
      if ((hotkeys = gtk::PortalHotKeys::create(onPress))) way.mode = "portal";
    }
    if (!hotkeys) hotkeys = std::make_unique<gtk::NoHotKeys>();
    std::cout << "global shortcut: " << way.mode << std::endl;
    shortcuts = std::make_unique<ShortcutService>(*hotkeys, shell.pageCallbacks(), way);
    // The window comes up at the press itself; the page's handler then only moves the focus
    // to the message box and the route to the chat.
    shortcuts->setBringUp([&window] { window.showAndFocus(); });

    shell.setWindowKeyHandlers([&window] { window.hide(); }, [] { gtk::endProcess(0); });
    // A reloaded page registers its shortcut again, with a handler of its own.
    shell.setPageRestartHandler([&shortcuts] { shortcuts->unregisterAll(); });
    // While the pages are away, the host answers the shortcut itself: the window comes up at
    // once and the pages loaded again go to the chat.
    release.setShortcuts(shortcuts.get(), [&release, &window] {
      release.keeper().summonToChat();
      window.showAndFocus();
    });

    // The whole allow-list (commands.cpp); a name listed twice stops the start here.
    const CommandServices commandServices{.app = &services,
                                          .files = &files,
                                          .sql = &sql,
                                          .launchAtLogin = &launchAtLogin,
                                          .shortcuts = shortcuts.get(),
                                          .pageKeeper = &release.keeper()};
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
    trayHandlers.activationToken = [&window](const std::string& t) {
      window.setActivationToken(t);
    };
    trayHandlers.menuItem = [&window](const std::string& id) {
      if (id == "quit") gtk::endProcess(0);  // at once: no cleanup, no confirmation
      if (id == "hide") window.hide();
    };
    GBytes* icon = g_bytes_new_static(trayIconPng().data(), trayIconPng().size());
    std::unique_ptr<gtk::Tray> tray = gtk::Tray::create(icon, trayHandlers);
    g_bytes_unref(icon);

    // Brings the chat up ready for typing, as the shortcut does, through the page's own
    // handler; before the page has registered one, the window is just shown. While the pages
    // are away, the pages loaded again go to the chat.
    const auto summon = [&window, &shortcuts, &release] {
      if (release.keeper().summonToChat() || !shortcuts->summon()) window.showAndFocus();
    };
    const gtk::Instance::Handler onCommandLine = [&](const CommandLine& request, bool remote,
                                                     const std::string& token) -> int {
      window.setActivationToken(token);
      switch (request.request) {
        case Request::start:
          // Started again by hand: the user wants to see it (a login start does not).
          if (remote && !request.atLogin) window.showAndFocus();
          break;
        case Request::show:
          summon();
          break;
        case Request::toggle:
          if (window.isActive()) {
            window.hide();
          } else {
            summon();
          }
          break;
        case Request::hide:
          window.hide();
          break;
        case Request::quit:
          instance.quitSoon();
          break;
        case Request::version:
        case Request::help:
          break;  // answered by the starting process itself
      }
      return 0;
    };

    if (automation || envFlag("MARLUNE_SHOW_AT_START")) window.showAndFocus();

    // In the background, once per launch.
    gtk::startUpdateCheck([&instance] { instance.releaseName(); });
    return instance.run(argc, argv, onCommandLine);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}
