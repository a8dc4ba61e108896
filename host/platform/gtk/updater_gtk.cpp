#include "updater_gtk.hpp"

#include <functional>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "end_process.hpp"
#include "environment.hpp"
#include "gerror.hpp"
#include "glib_owner.hpp"
#include "host_config.hpp"
#include "log_text.hpp"
#include "main_loop.hpp"
#include "update_check.hpp"
#include "update_install.hpp"

namespace fs = std::filesystem;

namespace marlune::gtk {
namespace {

// Blocking requests on the check's own thread, with a session that lives on that thread.
class SoupHttp : public UpdateHttp {
 public:
  SoupHttp()
      : session_(soup_session_new_with_options(
            "user-agent", ("Marlune-updater/" + std::string(config::kVersion)).c_str(), nullptr)) {}

  HttpResult get(const std::string& url, const std::string& accept, std::size_t maxBytes) override {
    Owned<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) throw std::runtime_error("not a valid address: " + url);
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept",
                                 accept.c_str());
    GError* err = nullptr;
    Owned<GInputStream> in(soup_session_send(session_.get(), msg.get(), nullptr, &err));
    if (!in) throw std::runtime_error(takeError(err));
    HttpResult res;
    res.status = static_cast<int>(soup_message_get_status(msg.get()));
    const goffset declared =
        soup_message_headers_get_content_length(soup_message_get_response_headers(msg.get()));
    if (declared > 0 && static_cast<std::size_t>(declared) > maxBytes)
      throw std::runtime_error("the answer is larger than " + std::to_string(maxBytes) + " bytes");
    char buf[64 * 1024];
    while (true) {
      const gssize n = g_input_stream_read(in.get(), buf, sizeof buf, nullptr, &err);
      if (n < 0) throw std::runtime_error(takeError(err));
      if (n == 0) break;
      if (res.body.size() + static_cast<std::size_t>(n) > maxBytes)
        throw std::runtime_error("the answer is larger than " + std::to_string(maxBytes) +
                                 " bytes");
      res.body.append(buf, static_cast<std::size_t>(n));
    }
    g_input_stream_close(in.get(), nullptr, nullptr);
    return res;
  }

 private:
  Owned<SoupSession> session_;
};

// Application-modal message dialogs shown by the main loop; the check's thread waits for the
// answer while the window, tray and shortcut keep working. No parent window: the dialog must
// appear whether or not the window is visible.
class GtkUpdateDialogs : public UpdateDialogs {
 public:
  bool ask(const std::string& title, const std::string& message) override {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    postToMain([title, message, answer] {
      // "%s": the texts come from the update server and must not be read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                 GTK_BUTTONS_NONE, "%s", title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "No", GTK_RESPONSE_NO, "Yes", GTK_RESPONSE_YES,
                             nullptr);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
      auto* slot = new std::shared_ptr<std::promise<bool>>(answer);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
            try {
              (*static_cast<std::shared_ptr<std::promise<bool>>*>(p))
                  ->set_value(response == GTK_RESPONSE_YES);
            } catch (const std::future_error&) {  // answered already
            }
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          slot,
          +[](gpointer p, GClosure*) {
            delete static_cast<std::shared_ptr<std::promise<bool>>*>(p);
          },
          GConnectFlags(0));
      gtk_window_present(GTK_WINDOW(dialog));
    });
    return future.get();
  }
};

class ProcessRestarter : public UpdateRestarter {
 public:
  explicit ProcessRestarter(std::function<void()> releaseInstance)
      : releaseInstance_(std::move(releaseInstance)) {}

  void restart(const fs::path& executable, const std::vector<std::string>& args) override {
    // The new process must become the instance, not hand its command line back to this one.
    releaseInstance_();
    std::vector<std::string> all{executable.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* err = nullptr;
    std::cout.flush();
    std::cerr.flush();
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &err)) {
      std::cerr << "error while running the application: the application failed to start: "
                << takeError(err) << std::endl;
      endProcess(1);
    }
    endProcess(0);  // at once, as "Quit Marlune" does: the new process is already running
  }

 private:
  std::function<void()> releaseInstance_;
};

// The arguments this process was started with (GTK removes its own from argv).
std::vector<std::string> commandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

// "point" or "point:N": SIGKILL at the Nth time the install passes that point.
InstallProbe stopAtProbe(const std::string& spec) {
  const std::size_t colon = spec.find(':');
  const std::string point = spec.substr(0, colon);
  long times = colon == std::string::npos ? 1 : std::atol(spec.c_str() + colon + 1);
  if (point.empty()) return {};
  auto seen = std::make_shared<long>(0);
  return [point, times, seen](std::string_view p) {
    if (p == point && ++*seen >= times) {
      std::cerr << "update check: stopped at " << point << " (test hook)" << std::endl;
      ::kill(::getpid(), SIGKILL);
    }
  };
}

}  // namespace

void startUpdateCheck(std::function<void()> releaseInstance, const std::string& stopAt) {
  UpdateSettings settings;
  settings.endpoint = kUpdateBuildOptions.endpoint;
  settings.publicKey = kUpdateBuildOptions.publicKey;
  settings.currentVersion = std::string(config::kVersion);
  settings.executable = programPath();  // before an install moves it
  settings.args = commandLineArguments();
  if (kUpdateBuildOptions.testHooks) settings.installProbe = stopAtProbe(stopAt);
  std::thread([settings, releaseInstance] {
    // An install that a crash or a power loss interrupted: back to one whole version.
    const fs::path bundle = settings.executable.parent_path();
    try {
      if (!bundle.empty() && isBundleFolder(bundle)) {
        const std::string done = recoverInterruptedUpdate(bundle);
        if (!done.empty()) std::cerr << "update: " << escapeForLog(done) << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << "update: could not resolve an interrupted install: " << escapeForLog(e.what())
                << std::endl;
    }
    SoupHttp http;
    GtkUpdateDialogs dialogs;
    ProcessRestarter restarter(releaseInstance);
    try {
      runUpdateCheck(settings, http, dialogs, restarter, std::cerr);
    } catch (const std::exception& e) {  // the check never stops the program
      std::cerr << "update check: " << escapeForLog(e.what()) << std::endl;
    }
  }).detach();
}

}  // namespace marlune::gtk
