#include "application.hpp"

#include <gdk/gdkx.h>

#include <iostream>

#include "app_paths.hpp"
#include "fs_util.hpp"
#include "host_config.hpp"
#include "hotkeys_portal.hpp"
#include "hotkeys_x11.hpp"
#include "log_text.hpp"
#include "main_loop.hpp"
#include "page_keeper.hpp"
#include "provider_stream.hpp"
#include "tray_icon_data.hpp"
#include "updater_gtk.hpp"

namespace fs = std::filesystem;

namespace marlune::gtk {
namespace {

// What the user binds in the desktop's keyboard settings when no program may take a key.
std::string commandFor(const fs::path& program, const char* option) {
  std::string p = program.empty() ? "marlune" : program.string();
  if (p.find_first_of(" \t\"'\\$`") != std::string::npos) {
    std::string quoted = "'";
    for (char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    p = quoted + "'";
  }
  return p + " " + option;
}

// Hidden this long, the pages' web process is ended to give its memory back; the next
// summon loads them again with their state. "0": never.
PageKeeper::Timing releaseTiming(const Environment& env, bool atLogin) {
  PageKeeper::Timing timing;
  timing.releaseUnseen = atLogin && !env.automation && !env.showAtStart;
  try {
    timing.release =
        releaseDelayFrom(env.releaseAfterSeconds ? env.releaseAfterSeconds->c_str() : nullptr);
  } catch (const std::exception& e) {
    std::cerr << escapeForLog(e.what()) << "; using " << kDefaultReleaseDelay.count() / 1000 << " s"
              << std::endl;
    timing.release = kDefaultReleaseDelay;
  }
  return timing;
}

template <void (Application::*Action)()>
void activated(GSimpleAction*, GVariant*, gpointer self) {
  (static_cast<Application*>(self)->*Action)();
}

// The action a command line asks of the running program, if any.
const char* actionFor(const CommandLine& line, bool remote) {
  switch (line.request) {
    case Request::start:
      // Started again by hand: the user wants to see it (a login start does not).
      return remote && !line.atLogin ? "show" : nullptr;
    case Request::show:
      return "summon";
    case Request::toggle:
      return "toggle";
    case Request::ask:
      return "ask";
    case Request::hide:
      return "hide";
    case Request::quit:
      return "quit";
    case Request::version:
    case Request::help:
      return nullptr;  // answered by the starting process itself
  }
  return nullptr;
}

}  // namespace

Application::Application(Instance& instance, const Environment& env, bool atLogin)
    : instance_(instance),
      env_(env),
      atLogin_(atLogin),
      appData_(appDataDir()),
      cacheDir_(xdgCacheHome() / config::kBundleIdentifier) {
  addActions();
  prepareFolders();
  buildWindow();
  buildServices();
  buildShortcut();
  addCommands();
  buildTray();
}

// The one table of what the program does when asked to show, hide or end itself.
void Application::addActions() {
  static const GActionEntry kActions[] = {
      {"show", &activated<&Application::show>, nullptr, nullptr, nullptr, {}},
      {"summon", &activated<&Application::summon>, nullptr, nullptr, nullptr, {}},
      {"toggle", &activated<&Application::toggle>, nullptr, nullptr, nullptr, {}},
      {"ask", &activated<&Application::ask>, nullptr, nullptr, nullptr, {}},
      {"hide", &activated<&Application::hide>, nullptr, nullptr, nullptr, {}},
      {"quit", &activated<&Application::quit>, nullptr, nullptr, nullptr, {}},
  };
  instance_.addActions(kActions, G_N_ELEMENTS(kActions), this);
}

// The window comes up as it was.
void Application::show() {
  window_->showAndFocus();
}

// The chat ready for typing, as the shortcut brings it: through the page's own handler.
// While the pages are away, the pages loaded again go to the chat; before the page has
// registered a handler, the window just comes up.
void Application::summon() {
  if (release_->keeper().summonToChat() || !shortcuts_->summon()) show();
}

void Application::toggle() {
  if (window_->isActive()) {
    hide();
  } else {
    summon();
  }
}

// As summon, and what the user has selected (else the clipboard's text) is quoted in the
// message box. The page takes it when it is there: at once, or once it has loaded (at the first
// start, or after it was ended while hidden: it then comes back on the chat).
//
// On X11 the selection is read first and the page told before the window comes up, so the page
// puts the quote in before it paints the window, which is the first thing the web process does
// once it is shown. An owner slow to answer holds the window back no more than a moment. A
// Wayland compositor offers the selection only to the focused window: there it comes up at once.
void Application::ask() {
  // Wall-clock milliseconds, as the page's clock counts: the benchmark's start and hold-back.
  const auto now = [] { return static_cast<double>(g_get_real_time()) / 1000.0; };
  struct Up {
    double asked = 0;
    bool shown = false;
    double at = 0;
  };
  auto up = std::make_shared<Up>(Up{now()});
  const auto bringUp = [this, up] {
    if (up->shown) return;
    up->shown = true;
    up->at = static_cast<double>(g_get_real_time()) / 1000.0;
    show();
  };
  release_->keeper().summonToChat();
  selection_->read([this, up, bringUp, now](std::string text) {
    // The window comes up right after the page is told, unless it is up already.
    const double shownAt = up->shown ? up->at : now();
    // Handed over with the call, which saves the page a request; a page that does not take
    // it that way (it is loading again) takes it with its start-up.
    if (const auto handler = asks_.put(askTextFrom(text), shownAt, shownAt - up->asked))
      shell_->pageCallbacks().call(*handler, asks_.take());
    bringUp();
  });
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    bringUp();
    return;
  }
  constexpr guint kHoldBackMs = 60;
  auto* later = new std::function<void()>(bringUp);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kHoldBackMs,
      [](gpointer fn) -> gboolean {
        (*static_cast<std::function<void()>*>(fn))();
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer fn) { delete static_cast<std::function<void()>*>(fn); });
}

void Application::hide() {
  window_->hide();
}

// At once, with no clean-up and no question; a --quit still gets its answer first.
void Application::quit() {
  instance_.quitSoon();
}

void Application::prepareFolders() {
  // A new account or a container may lack any of them; the rest of start-up assumes them.
  for (const fs::path& dir : {appData_, appData_ / "webview", cacheDir_}) {
    createPrivateDirectories(dir);
  }
  // Temporary files of writes a crash or a kill interrupted.
  removeStaleTemporaries(appData_);
}

void Application::buildWindow() {
  assets_ = std::make_unique<AssetServer>(embeddedAssets(), std::cerr);
  shell_ = std::make_unique<WebShell>(
      dispatcher_, *assets_, WebShellOptions{appData_ / "webview", cacheDir_, env_.automation});
  // Load at once: WebKit starts its processes in the background while the rest is set up.
  // Requests from the pages are only read by the main loop, so the commands added later
  // are all there before the first one is answered.
  shell_->loadPages();
  const auto activate = [this](const char* action) { instance_.activate(action); };
  shell_->setActions(activate);
  release_ = std::make_unique<PageRelease>(*shell_, releaseTiming(env_, atLogin_), activate);
  window_ = std::make_unique<GtkWindowControl>(shell_->window());
  selection_ = std::make_unique<SelectionReader>(shell_->window());
}

void Application::buildServices() {
  // Launch at login: an XDG autostart entry for this very executable.
  launchAtLogin_ = std::make_unique<LaunchAtLogin>(programPath(), xdgConfigHome() / "autostart");
  // SQL access layer: no databases opened in advance.
  sql_ = std::make_unique<SqlLayer>(appData_);
  // File operations are confined to the application-data folder.
  scope_ = std::make_unique<FileScope>(FileScope::forAppData(appData_));
  files_ = std::make_unique<FileCommands>(*scope_, appData_);
  // The history the user may opt into: nothing is opened or created here.
  history_ = std::make_unique<HistoryStore>(appData_ / kHistoryFolderName);
  fileChooser_ = std::make_unique<NativeFileChooser>([this] { return shell_->window(); });

  const ProviderBaseSource providerBase{appData_ / "keys.json", env_.providerBaseUrl,
                                        std::string(config::kDefaultProviderBaseUrl)};
  // The page's reports of how much of a provider reply it has read arrive on a worker.
  const auto taken = [](std::uint64_t stream, std::uint64_t bytes) {
    postToMain([stream, bytes] { replyTaken(stream, bytes); });
  };
  services_ = std::make_unique<AppServices>(AppServices{*window_, clipboard_, credentials_, opener_,
                                                        providerBase, &clickedImages_, taken});
  provider_ = std::make_unique<ProviderProxy>([providerBase] { return providerBase.inForce(); });
  imageServer_ = std::make_unique<ClickedImageServer>(clickedImages_);
  imageServer_->watch(GTK_WIDGET(shell_->view()));
  shell_->setSchemeInterceptor([this](WebKitURISchemeRequest* r) {
    return provider_->handle(r) || imageServer_->handle(r);
  });

  // Links the web view would leave our origin for go to the desktop, pattern permitting.
  shell_->setExternalLinkHandler([this](const std::string& uri) {
    if (!linkMatchesPattern(uri)) return;
    try {
      opener_.openUri(linkToOpen(uri));
    } catch (const std::exception& e) {
      std::cerr << "could not open link: " << escapeForLog(e.what()) << std::endl;
    }
  });
}

// Presses arrive on the main loop and call the page's handler. X11 key grabs on an X11
// display, else the desktop's portal, else none (the user binds `marlune --toggle` in the
// desktop). MARLUNE_HOTKEYS picks one.
void Application::buildShortcut() {
  const PressHandler onPress = [this](uint8_t modifiers, const std::string& key) {
    if (shortcuts_) shortcuts_->pressed(modifiers, key);
  };
  const std::string& wanted = env_.hotkeys;
  ShortcutWay way{"none", commandFor(programPath(), "--toggle"),
                  commandFor(programPath(), "--ask")};
  const bool x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  if ((wanted.empty() && x11) || wanted == "x11") {
    hotkeys_ = std::make_unique<X11HotKeys>(onPress);
    way.mode = "x11";
  } else if (wanted != "none") {
    if ((hotkeys_ = PortalHotKeys::create(onPress))) way.mode = "portal";
  }
  if (!hotkeys_) hotkeys_ = std::make_unique<NoHotKeys>();
  std::cout << "global shortcut: " << way.mode << std::endl;

  shortcuts_ = std::make_unique<ShortcutService>(*hotkeys_, shell_->pageCallbacks(), way);
  // The window comes up at the press itself. The page's handler then calls show and focus
  // again, which change nothing now, and moves the focus to the message box and the route
  // to the chat.
  shortcuts_->setBringUp([this] { instance_.activate("show"); });
  // The host answers the ask shortcut itself, page or no page.
  shortcuts_->setAskAction([this] { instance_.activate("ask"); });
  // A reloaded page registers its shortcut and its ask listener again, with handlers of its own.
  shell_->setPageRestartHandler([this] {
    shortcuts_->unregisterAll();
    asks_.forgetListener();
  });
  // While the pages are away, the host answers the shortcut itself: the window comes up at
  // once and the pages loaded again go to the chat. (Not the summon action: with a page
  // there that has not registered yet, that would ask the shortcut again.)
  release_->setShortcuts(shortcuts_.get(), [this] {
    release_->keeper().summonToChat();
    instance_.activate("show");
  });
  // An ask while the page is away waits for the page loaded again, which takes it.
  release_->setPageEndHandler([this] { asks_.forgetListener(); });
}

// The whole allow-list (commands.cpp); a name listed twice stops the start here.
void Application::addCommands() {
  commandServices_ = {.app = services_.get(),
                      .files = files_.get(),
                      .sql = sql_.get(),
                      .launchAtLogin = launchAtLogin_.get(),
                      .shortcuts = shortcuts_.get(),
                      .pageKeeper = &release_->keeper(),
                      .history = history_.get(),
                      .fileChooser = fileChooser_.get(),
                      .asks = &asks_};
  marlune::addCommands(dispatcher_, commandServices_);
}

// Left click shows the window; the menu's items are named after the actions they activate.
void Application::buildTray() {
  TrayHandlers handlers;
  handlers.leftClick = [this] { instance_.activate("show"); };
  handlers.rightClick = [] { std::cout << "system tray received a right click" << std::endl; };
  handlers.doubleClick = [] { std::cout << "system tray received a double click" << std::endl; };
  handlers.activationToken = [this](const std::string& t) { window_->setActivationToken(t); };
  handlers.menuItem = [this](const std::string& id) { instance_.activate(id.c_str()); };
  Owned<GBytes> icon(g_bytes_new_static(trayIconPng().data(), trayIconPng().size()));
  tray_ = Tray::create(icon.get(), handlers);
}

int Application::onCommandLine(const CommandLine& line, bool remote, const std::string& token) {
  window_->setActivationToken(token);
  if (const char* action = actionFor(line, remote)) instance_.activate(action);
  return 0;
}

int Application::run(int argc, char** argv) {
  if (env_.automation || env_.showAtStart) show();
  // In the background, once per launch.
  startUpdateCheck([this] { instance_.releaseName(); }, env_.updateStopAt);
  return instance_.run(argc, argv,
                       [this](const CommandLine& line, bool remote, const std::string& token) {
                         return onCommandLine(line, remote, token);
                       });
}

}  // namespace marlune::gtk
