/*
 * Loads, stores and clears one API key in the desktop keyring through libsecret's blocking calls.
 * Each operation gets its own cancellable and a watcher thread that cancels it when the time limit
 * passes, so a silent keyring cannot hold the caller for good. The watcher is stopped before the
 * outcome is judged, and a failure becomes a HostError whose text depends on whether the limit
 * expired, which error came back and whether a store was under way.
 */
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop_services.hpp"
#include "error.hpp"
#include "glib_owner.hpp"

namespace marlune::gtk {

namespace {
// Lookup, store and clear share this schema and the same two attributes; if one of them differed,
// a stored key would no longer be found.
const SecretSchema* apiKeySchema() {
  static const SecretSchema schema = {
      "com.marlune.app.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kService = "com.marlune.app";
constexpr const char* kAccount = "api-key";

// A keyring that owns its bus name but never answers would otherwise hold the caller for
// D-Bus's default 25 s; the start-up read of the settings waits for the lookup.
constexpr auto kLookupDeadline = std::chrono::seconds(2);
// Storing may ask the user to create or unlock a keyring first: give them time to type.
constexpr auto kStoreDeadline = std::chrono::seconds(20);

// Cancels `cancellable` when the deadline passes before finish() is called.
class Deadline {
 public:
  // The thread starts inside the initialiser list, so `watcher_` has to stay the last member: the
  // mutex, the condition and both flags must exist before the lambda uses them.
  Deadline(GCancellable* cancellable, std::chrono::seconds limit)
      : watcher_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers both a spurious wake-up and a finish() that came before the wait
          // began; false means the time ran out with the work still going on.
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Deadline() { finish(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Can be called twice, as happens when the destructor follows an explicit call: the second time
  // the thread is no longer joinable. After the join the watcher touches neither the cancellable
  // nor `expired_`.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// The failure in words a user can act on; the library's own text stays in the log.
[[noreturn]] void throwKeyringError(GError* error, bool expired, bool storing) {
  // Copied now because the error is freed before the log line and the throw use its text.
  std::string cause = error ? error->message : "unknown error";
  std::string text;
  // Tested first because an expired deadline also surfaces as a cancelled operation, which the
  // storing branch below would explain as a keyring creation the user cancelled.
  if (expired) {
    text = storing ? "The system keyring did not answer in time, so the API key was not saved."
                   : "The system keyring did not answer within 2 seconds, so the API key "
                     "could not be read.";
    text +=
        " Check that the desktop's keyring service (GNOME Keyring, KWallet or KeePassXC) is "
        "running and unlocked, then try again.";
  } else if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
                       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED))) {
    text =
        "No keyring service is running on this desktop, so the API key cannot be stored or "
        "read. Install or start one (GNOME Keyring, KWallet or KeePassXC with its Secret "
        "Service turned on), then try again.";
  } else if (storing && error &&
             (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
              g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
              cause.find("does not exist") != std::string::npos)) {
    text =
        "The API key was not saved: the system keyring has no default collection to keep "
        "it in (creating one was cancelled or failed). Create a default keyring, for "
        "example in Passwords and Keys (Seahorse), then save again.";
  } else {
    text = storing ? "The API key was not saved: the system keyring refused it"
                   : "The API key could not be read from the system keyring";
    text += " (" + cause + ").";
  }
  g_clear_error(&error);
  g_warning("keyring: %s", cause.c_str());
  throw HostError(text);
}

}  // namespace

std::string SecretCredentialStore::loadApiKey() {
  GError* err = nullptr;
  auto cancel = own(g_cancellable_new());
  // Declared after `cancel`, so it is destroyed first and the watcher has ended before the
  // cancellable is released.
  Deadline deadline(cancel.get(), kLookupDeadline);
  gchar* pw = secret_password_lookup_sync(apiKeySchema(), cancel.get(), &err, "service", kService,
                                          "account", kAccount, nullptr);
  deadline.finish();
  // The deadline matters only when there is an error: a lookup that succeeded just as the time ran
  // out still returns its key.
  if (err) {
    if (pw) secret_password_free(pw);
    throwKeyringError(err, deadline.expired(), false);
  }
  // No error and no password means nothing is stored, which callers see as an empty string.
  if (!pw) return "";
  std::string key(pw);
  secret_password_free(pw);
  return key;
}

void SecretCredentialStore::storeApiKey(const std::string& key) {
  GError* err = nullptr;
  auto cancel = own(g_cancellable_new());
  Deadline deadline(cancel.get(), kStoreDeadline);
  // An empty key is a request to forget the stored one, so it is removed and loadApiKey returns an
  // empty string afterwards.
  if (key.empty()) {
    secret_password_clear_sync(apiKeySchema(), cancel.get(), &err, "service", kService, "account",
                               kAccount, nullptr);
  } else {
    secret_password_store_sync(apiKeySchema(), SECRET_COLLECTION_DEFAULT, "Marlune API key",
                               key.c_str(), cancel.get(), &err, "service", kService, "account",
                               kAccount, nullptr);
  }
  deadline.finish();
  if (err) throwKeyringError(err, deadline.expired(), true);
}

}  // namespace marlune::gtk
