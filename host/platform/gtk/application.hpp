#pragma once
// The running program: its services built in named steps, and its actions — show, summon,
// toggle, ask, hide, quit — which the tray, the window's keys, the command line and the global
// shortcut all activate.
#include <filesystem>
#include <memory>
#include <string>

#include "app_services.hpp"
#include "ask.hpp"
#include "assets.hpp"
#include "clicked_image_server.hpp"
#include "clicked_images.hpp"
#include "commands.hpp"
#include "desktop_services.hpp"
#include "dispatcher.hpp"
#include "environment.hpp"
#include "file_chooser.hpp"
#include "file_commands.hpp"
#include "file_scope.hpp"
#include "history_store.hpp"
#include "instance.hpp"
#include "launch_at_login.hpp"
#include "page_release.hpp"
#include "provider_proxy.hpp"
#include "selection_reader.hpp"
#include "shortcut_service.hpp"
#include "sql_layer.hpp"
#include "tray.hpp"
#include "web_shell.hpp"
#include "window_control.hpp"

namespace marlune::gtk {

class Application {
 public:
  // Builds everything; the pages start loading in the hidden window at once. `atLogin`: started
  // by the login entry, so nobody waits for the pages yet.
  Application(Instance& instance, const Environment& env, bool atLogin);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop; returns only if it ends some other way than a quit.
  int run(int argc, char** argv);

 private:
  void prepareFolders();
  void buildWindow();
  void buildServices();
  void buildShortcut();
  void addCommands();
  void buildTray();
  void addActions();
  int onCommandLine(const CommandLine& line, bool remote, const std::string& token);

  // The actions.
  void show();
  void summon();
  void toggle();
  void ask();
  void hide();
  void quit();

  Instance& instance_;
  const Environment env_;
  const bool atLogin_;
  std::filesystem::path appData_;
  std::filesystem::path cacheDir_;

  // The bridge's commands are added once every service they use exists.
  Dispatcher dispatcher_;
  std::unique_ptr<AssetServer> assets_;
  std::unique_ptr<WebShell> shell_;
  std::unique_ptr<PageRelease> release_;

  std::unique_ptr<GtkWindowControl> window_;
  GtkClipboardService clipboard_;
  SecretCredentialStore credentials_;
  GioOpener opener_;
  std::unique_ptr<AppServices> services_;
  std::unique_ptr<ProviderProxy> provider_;
  ClickedImages clickedImages_;
  std::unique_ptr<ClickedImageServer> imageServer_;
  std::unique_ptr<LaunchAtLogin> launchAtLogin_;
  std::unique_ptr<SqlLayer> sql_;
  std::unique_ptr<FileScope> scope_;
  std::unique_ptr<FileCommands> files_;
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<NativeFileChooser> fileChooser_;

  // What the user asked about, until the page takes it.
  AskInbox asks_;
  std::unique_ptr<SelectionReader> selection_;

  std::unique_ptr<HotKeyBackend> hotkeys_;
  std::unique_ptr<ShortcutService> shortcuts_;
  // What the commands act on; the dispatcher keeps a reference to it.
  CommandServices commandServices_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace marlune::gtk
