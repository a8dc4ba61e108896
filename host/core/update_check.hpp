#pragma once
// The update check: once per launch, ask the update endpoint for a release manifest, and
// when it names a newer signed release, offer it, install it over the running bundle and
// offer a restart. Failures end the check quietly, with a line in the log.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "update_install.hpp"

namespace marlune {

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxManifestBytes = 1024u * 1024u;
// Release notes longer than this are cut (with a mark) before they go into the dialog: a
// message dialog lays out all of its text at once.
inline constexpr std::size_t kMaxShownNotesBytes = 64u * 1024u;

// What the check needs from the platform. Called from the check's worker thread.
struct HttpResult {
  int status = 0;
  std::string body;
};

class UpdateHttp {
 public:
  virtual ~UpdateHttp() = default;
  // GET with the given "Accept" header. Throws std::runtime_error on a transport failure or
  // when the body would exceed `maxBytes` (checked before it is all read).
  virtual HttpResult get(const std::string& url, const std::string& accept,
                         std::size_t maxBytes) = 0;
};

class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  // An application-modal question with "Yes" and "No"; true for "Yes". Waits for the answer.
  virtual bool ask(const std::string& title, const std::string& message) = 0;
};

class UpdateRestarter {
 public:
  virtual ~UpdateRestarter() = default;
  // Starts `executable` with `args` as a new process and ends this one with status 0; when
  // the new process cannot be started, ends this one with a fatal error. Fakes may return.
  virtual void restart(const std::filesystem::path& executable,
                       const std::vector<std::string>& args) = 0;
};

// Build options plus what the running process is.
struct UpdateSettings {
  std::string endpoint;   // "" = the check is off
  std::string publicKey;  // base64 of a minisign public-key file; "" = the check is off
  std::string currentVersion;
  std::filesystem::path executable;  // resolved before anything moves it
  std::vector<std::string> args;     // the arguments this process was started with
  InstallProbe installProbe;         // tests only: stops the install at a named point
};

enum class UpdateOutcome {
  Off,         // no endpoint or key in this build
  NotABundle,  // not a self-updating install: nothing asked, nothing replaced
  NoUpdate,    // 204, or a manifest that is not newer
  Failed,      // unreachable, bad manifest, bad download, bad signature, bad archive
  Declined,    // "No" to the question
  InstalledNoRestart,
  Restarted,  // only seen by tests: a real restart does not return
};

// "A new version of Marlune is available! " and its message.
std::string updateQuestionTitle();
std::string updateQuestionMessage(const std::string& newVersion, const std::string& currentVersion,
                                  const std::string& notes);
// `notes` as the dialog shows them: at most kMaxShownNotesBytes, cut at a character
// boundary, followed by a line saying that they were cut.
std::string notesForDialog(const std::string& notes);
std::string restartTitle();
std::string restartMessage();

UpdateOutcome runUpdateCheck(const UpdateSettings& settings, UpdateHttp& http,
                             UpdateDialogs& dialogs, UpdateRestarter& restarter, std::ostream& log);

}  // namespace marlune
