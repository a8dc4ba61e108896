#include "environment.hpp"

#include <cstdlib>

namespace marlune::gtk {
namespace {

std::string text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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
  if (const char* v = std::getenv("MARLUNE_RELEASE_AFTER_SECONDS")) env.releaseAfterSeconds = v;
  env.providerBaseUrl = text("OPENAI_BASE_URL");
  return env;
}

std::filesystem::path programPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace marlune::gtk
