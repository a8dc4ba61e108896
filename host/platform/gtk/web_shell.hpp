#pragma once
// The window "main": a GTK window holding the web view that shows our embedded pages, with
// the page-serving scheme, the navigation policy, the keys a window (not a browser) answers,
// and the reload after the web process crashed (a notice when it crashes too often). The
// bridge (bridge.hpp) carries the pages' requests; ending and restoring the pages while the
// window is hidden is page_release.hpp's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "assets.hpp"
#include "bridge.hpp"
#include "crash_limit.hpp"
#include "dispatcher.hpp"
#include "glib_owner.hpp"

namespace marlune::gtk {

struct WebShellOptions {
  std::filesystem::path dataDir;   // persistent website data (local storage)
  std::filesystem::path cacheDir;  // web caches
  bool automation = false;         // let WebKitWebDriver drive the existing view
};

class WebShell {
 public:
  WebShell(const Dispatcher& dispatcher, const AssetServer& assets, const WebShellOptions& options);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  GtkWindow* window() const { return window_; }
  // Host-to-page calls, for the services that answer the pages later (the shortcuts).
  PageCallbacks& pageCallbacks() { return *bridge_; }
  void loadPages();
  // An empty page of our own origin: its web process starts now, and the pages loaded later
  // go into that same process instead of waiting for a new one.
  void loadBlank();

  WebKitWebView* view() const { return view_; }
  // Runs the program's actions: Ctrl+W activates "hide", Ctrl+Q "quit".
  void setActions(std::function<void(const char* action)> activate) {
    activate_ = std::move(activate);
  }
  // Asked first with every other key the window gets, before the web view: true takes it.
  void setKeyFilter(std::function<bool(const GdkEventKey*)> fn) { keyFilter_ = std::move(fn); }
  // Lays `widget` over the view, under the window's own notices.
  void addOverlay(GtkWidget* widget);
  // Called before the pages are loaded again after their web process ended.
  void setPageRestartHandler(std::function<void()> fn) { pageRestart_ = std::move(fn); }
  // Asked first when the web process ends: true when it was ended on purpose, and the pages
  // are then not loaded again until the next loadPages().
  void setProcessEndHandler(std::function<bool()> fn) { processEnd_ = std::move(fn); }

  // After the pages crashed too often: forget the crashes and load the pages again.
  void tryAgain();

  // Called with every link the web view would navigate to outside our origin.
  void setExternalLinkHandler(std::function<void(const std::string&)> fn) {
    externalLink_ = std::move(fn);
  }
  // Offered every scheme request first; returns true when it has taken it.
  void setSchemeInterceptor(std::function<bool(WebKitURISchemeRequest*)> fn) {
    intercept_ = std::move(fn);
  }

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer self);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer view);

  const AssetServer& assets_;
  Owned<WebKitWebContext> context_;
  Owned<WebKitUserContentManager> content_;
  std::unique_ptr<Bridge> bridge_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* stopped_ = nullptr;  // says so when the pages crash too often to load again
  CrashLimit crashes_{3, std::chrono::minutes(1)};
  std::function<void(const std::string&)> externalLink_;
  std::function<void(const char*)> activate_;
  std::function<bool(const GdkEventKey*)> keyFilter_;
  std::function<void()> pageRestart_;
  std::function<bool()> processEnd_;
  bool automation_ = false;
  std::function<bool(WebKitURISchemeRequest*)> intercept_;
};

}  // namespace marlune::gtk
