#pragma once
// The window "main": a GTK window holding the web view that shows our embedded pages,
// with the page-serving scheme and the navigation policy. The bridge (bridge.hpp) carries
// the pages' requests.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include "crash_limit.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "assets.hpp"
#include "bridge.hpp"
#include "dispatcher.hpp"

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

  // Window keys the host answers itself: Ctrl+W (hide) and Ctrl+Q (quit).
  void setWindowKeyHandlers(std::function<void()> hide, std::function<void()> quit) {
    hideKey_ = std::move(hide);
    quitKey_ = std::move(quit);
  }
  // Called before the pages are loaded again after their web process ended.
  void setPageRestartHandler(std::function<void()> fn) { pageRestart_ = std::move(fn); }
  // Asked first when the web process ends: true when it was ended on purpose, and the pages
  // are then not loaded again until restorePages().
  void setProcessEndHandler(std::function<bool()> fn) { processEnd_ = std::move(fn); }

  // Ending the pages while the window is hidden, and bringing them back (page_release.hpp).
  // Keeps a picture of what the view shows now (deflated, small while it waits), then calls
  // `done`, also when there is no picture.
  void takePicture(std::function<void()> done);
  // After the pages crashed too often: forget the crashes and load the pages again.
  void tryAgain();
  // Ends the web process; the view stays, empty, until restorePages().
  void endPages();
  // Shows the picture over the view (at once, before the window's next frame) and loads the
  // pages, which take their state back. What the user types meanwhile is held back.
  void restorePages();
  // The pages have painted: the picture goes, and the text typed meanwhile goes where the
  // pages have put the focus (the message box).
  void unveil();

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
  void holdKey(const GdkEventKey* event);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer view);

  const AssetServer& assets_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* veil_ = nullptr;     // the picture over the view while the pages load again
  GtkWidget* stopped_ = nullptr;  // says so when the pages crash too often to load again
  CrashLimit crashes_{3, std::chrono::minutes(1)};
  // The last frame while the pages are away: its pixels deflated, and their layout.
  struct Picture {
    std::string deflated;
    int width = 0, height = 0, stride = 0;
    cairo_format_t format = CAIRO_FORMAT_ARGB32;
    double scaleX = 1, scaleY = 1;
  } picture_;
  // Typing while the pages load again: first `deletes` Backspaces, then `text`.
  bool veiled_ = false;
  struct {
    int deletes = 0;
    std::string text;
  } typed_;
  std::function<void(const std::string&)> externalLink_;
  std::function<void()> hideKey_, quitKey_, pageRestart_;
  std::function<bool()> processEnd_;
  bool automation_ = false;
  std::function<bool(WebKitURISchemeRequest*)> intercept_;
};

}  // namespace marlune::gtk
