#pragma once
// Launch at login: an XDG autostart entry that starts this very executable. The entry's
// existence is the whole registration; the host keeps no other state about it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace marlune {

// The autostart desktop entry: Exec runs `program` with `args`, each quoted and escaped
// so that the desktop hands them to the program unchanged.
std::string desktopEntryText(std::string_view appName, const std::filesystem::path& program,
                             const std::vector<std::string>& args);

// The per-user launch-agent property list of macOS, kept for a future backend there.
// "&", "<" and ">" in the inserted texts are written as entities.
std::string launchAgentPlist(std::string_view appName, const std::filesystem::path& program,
                             const std::vector<std::string>& args);

class LaunchAtLogin {
 public:
  // `autostartDir` is $XDG_CONFIG_HOME/autostart; the entry is "Marlune.desktop" in it.
  LaunchAtLogin(std::filesystem::path programPath, std::filesystem::path autostartDir);

  // True when the entry exists, whatever it holds; false also when that cannot be told.
  bool isEnabled() const;
  // Writes the entry whole, creating the autostart folder and its missing parents (0700).
  void enable();
  // Removes the entry; succeeds when there is none.
  void disable();

  std::filesystem::path entryPath() const;

 private:
  std::filesystem::path programPath_;
  std::filesystem::path autostartDir_;
};

}  // namespace marlune
