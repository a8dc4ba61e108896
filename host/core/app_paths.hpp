#pragma once
// Per-user directories after the XDG base-directory rules, and the program's own
// application-data folder inside them.
#include <filesystem>

namespace marlune {

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share. Throws HostError when
// neither gives an absolute path.
std::filesystem::path xdgDataHome();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path xdgConfigHome();
// $XDG_CACHE_HOME, else $HOME/.cache.
std::filesystem::path xdgCacheHome();

// xdgDataHome() / "com.marlune.app": holds the settings file and the database.
std::filesystem::path appDataDir();

}  // namespace marlune
