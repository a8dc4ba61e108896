#pragma once
// The window "main": a GTK window holding the web view that shows our embedded pages,
// the page-serving scheme, and the bridge between the pages and the dispatcher.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "assets.hpp"
#include "dispatcher.hpp"
#include "platform.hpp"

namespace marlune::gtk {

struct WebShellOptions {
  std::filesystem::path dataDir;   // persistent website data (local storage)
  std::filesystem::path cacheDir;  // web caches
  bool automation = false;         // let WebKitWebDriver drive the existing view
};

class WebShell : public PageCallbacks {
 public:
  WebShell(const Dispatcher& dispatcher, const AssetServer& assets, const WebShellOptions& options);
  ~WebShell() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void loadPages();

  // Host-to-page call; any thread.
  void call(std::uint32_t callbackId, const Json& payload) override;

  // Called with every link the web view would navigate to outside our origin.
  void setExternalLinkHandler(std::function<void(const std::string&)> fn) {
    externalLink_ = std::move(fn);
  }
  // Offered every scheme request first; returns true when it has taken it.
  void setSchemeInterceptor(std::function<bool(WebKitURISchemeRequest*)> fn) {
    intercept_ = std::move(fn);
  }
  // Called when a close request hides the window.
  void setCloseHandler(std::function<void()> fn) { onClose_ = std::move(fn); }

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static void runRequest(gpointer job, gpointer self);

  const Dispatcher& dispatcher_;
  const AssetServer& assets_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GThreadPool* pool_ = nullptr;
  std::function<void(const std::string&)> externalLink_;
  std::function<void()> onClose_;
  std::function<bool(WebKitURISchemeRequest*)> intercept_;
};

}  // namespace marlune::gtk
