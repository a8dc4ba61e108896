/*
 * Reads the program's settings from environment variables into one struct, removes activation
 * tokens that GTK should not pass on, and finds the running executable through /proc.
 */
#include "environment.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "activation_token.hpp"

namespace marlune::gtk {
namespace {

std::string text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Unset, empty and "0" are off; any other text is on, even "false".
bool flag(const char* name) {
  const std::string v = text(name);
  return !v.empty() && v != "0";
}

}  // namespace

Environment Environment::read() {
  Environment env;
  env.wayland = !text("WAYLAND_DISPLAY").empty();
  env.automation = flag("MARLUNE_AUTOMATION");
  env.showAtStart = flag("MARLUNE_SHOW_AT_START");
  env.hotkeys = text("MARLUNE_HOTKEYS");
  // Kept optional so that unset stays distinct from set but empty.
  if (const char* v = std::getenv("MARLUNE_RELEASE_AFTER_SECONDS")) env.releaseAfterSeconds = v;
  env.providerBaseUrl = text("OPENAI_BASE_URL");
  env.updateStopAt = text("MARLUNE_TEST_UPDATE_STOP_AT");
  return env;
}

void dropUnusableActivationTokens() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* v = std::getenv(name);
    if (!v || !*v || acceptableActivationToken(v)) continue;
    // Only the length is logged, because the value itself may hold unprintable bytes.
    std::cerr << "ignored " << name << ": " << std::strlen(v)
              << " bytes that are not short printable text" << std::endl;
    unsetenv(name);
  }
}

std::filesystem::path programPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace marlune::gtk
