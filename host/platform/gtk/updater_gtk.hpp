#pragma once
// The update check's platform side: libsoup 3 for HTTP, GtkMessageDialog for the questions,
// and the restart into the newly installed executable.

#include <functional>
#include <string>

namespace marlune::gtk {

// Build options: the manifest address and the trusted public key (base64 of a minisign
// public-key file). Defined in a file CMake generates from its cache, so nothing at run time
// can point the check elsewhere or make it trust another key.
struct UpdateBuildOptions {
  const char* endpoint;
  const char* publicKey;
  // Only in the update end-to-end program: MARLUNE_TEST_UPDATE_STOP_AT may kill the process
  // at a named point of an install, to show that a crash there leaves a working bundle.
  bool testHooks;
};
extern const UpdateBuildOptions kUpdateBuildOptions;

// Starts the once-per-launch check on its own thread; it never blocks the main loop (only
// its dialogs run there). Call once the main loop's sources exist, before the main loop runs.
// `releaseInstance` gives up the single-instance name before a restart.
// Before the check, on the same thread, whatever an interrupted install left beside the
// bundle is resolved. `stopAt` is the test hook's point ("" or ignored outside tests).
void startUpdateCheck(std::function<void()> releaseInstance, const std::string& stopAt = "");

}  // namespace marlune::gtk
