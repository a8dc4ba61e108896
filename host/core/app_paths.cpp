/*
 * Works out the per-user directories from the environment, read anew on each call; it only builds
 * paths and neither creates nor checks a folder.
 */
#include "app_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "error.hpp"
#include "host_config.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

// A relative XDG value must be ignored; a relative HOME is no better than none.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path baseDir(const char* xdgVar, const char* homeRelative) {
  // With XDG_DATA_HOME=data and HOME=/home/u, the relative value is passed over and the result is
  // /home/u/.local/share.
  if (auto p = absoluteEnv(xdgVar)) return *p;
  if (auto home = absoluteEnv("HOME")) return *home / homeRelative;
  throw HostError(std::string("cannot locate the per-user directory: neither ") + xdgVar +
                  " nor HOME is set to an absolute path");
}

}  // namespace

fs::path xdgDataHome() {
  return baseDir("XDG_DATA_HOME", ".local/share");
}
fs::path xdgConfigHome() {
  return baseDir("XDG_CONFIG_HOME", ".config");
}
fs::path xdgCacheHome() {
  return baseDir("XDG_CACHE_HOME", ".cache");
}

fs::path appDataDir() {
  return xdgDataHome() / std::string(config::kBundleIdentifier);
}

}  // namespace marlune
