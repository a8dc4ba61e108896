/*
 * Builds the texts that register a program to start at login and keeps the autostart entry on
 * disk. The desktop entry is escaped in two layers, first each Exec argument and then the whole
 * value, while the property list needs only XML entities. enable() writes the entry at
 * entryPath(), and isEnabled() and disable() look at that same path, so they agree without any
 * shared flag.
 */
#include "launch_at_login.hpp"

#include <string_view>
#include <system_error>

#include "error.hpp"
#include "fs_util.hpp"
#include "host_config.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

// Characters that force an Exec argument into double quotes.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

// One Exec argument: quoted when it holds a reserved character (or is empty, which
// otherwise would vanish), with "%" doubled so it is never read as a field code.
std::string execArgument(std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(kExecReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // These four characters stay special inside double quotes. All of them are also in
    // kExecReserved, so an argument holding one is always quoted and the backslash never lands in
    // a bare argument.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a desktop-entry string value; readers undo them before anything else.
std::string stringValue(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Leading blanks would be trimmed from the value.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

// Works in a single pass, so the "&" of an entity it has just written is not escaped again. Quotes
// stay as they are, which is enough for element text but not for an attribute value.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktopEntryText(std::string_view appName, const fs::path& program,
                             const std::vector<std::string>& args) {
  std::string exec = execArgument(program.string());
  for (const std::string& a : args) {
    exec += ' ';
    exec += execArgument(a);
  }
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += stringValue(appName);
  out += "\nExec=";
  // The second layer must come last, since readers undo it first. An argument a\b is quoted as
  // "a\\b" by execArgument() and stands in the file with four backslashes.
  out += stringValue(exec);
  out += "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  return out;
}

std::string launchAgentPlist(std::string_view appName, const fs::path& program,
                             const std::vector<std::string>& args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>";
  out += xmlText(appName);
  out +=
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>";
  out += xmlText(program.string());
  out += "</string>";
  // Each argument gets a string element of its own, so blanks in it need no quoting.
  for (const std::string& a : args) {
    out += "<string>";
    out += xmlText(a);
    out += "</string>";
  }
  out +=
      "</array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>";
  return out;
}

LaunchAtLogin::LaunchAtLogin(fs::path programPath, fs::path autostartDir)
    : programPath_(std::move(programPath)), autostartDir_(std::move(autostartDir)) {}

fs::path LaunchAtLogin::entryPath() const {
  return autostartDir_ / (std::string(config::kProductName) + ".desktop");
}

bool LaunchAtLogin::isEnabled() const {
  std::error_code ec;
  return fs::exists(entryPath(), ec) && !ec;
}

void LaunchAtLogin::enable() {
  std::error_code ec;
  // A failed lookup also gives false here, so a path that cannot be examined is refused like a
  // missing one.
  if (!fs::exists(programPath_, ec)) {
    throw HostError("app path doesn't exist: " + programPath_.string());
  }
  // A relative path can pass the check above, because that resolves against the current directory,
  // which may differ at login.
  if (!programPath_.is_absolute()) {
    throw HostError("app path is not absolute: " + programPath_.string());
  }
  // A new account or a container may have no ~/.config yet.
  createPrivateDirectories(autostartDir_);
  writeFileAtomic(entryPath(), desktopEntryText(config::kProductName, programPath_,
                                                {std::string(config::kLaunchArgument)}));
}

void LaunchAtLogin::disable() {
  const fs::path entry = entryPath();
  std::error_code ec;
  if (!fs::exists(entry, ec) || ec) return;
  // remove() gives false without an error when the entry vanished after the check above; that
  // counts as success.
  if (!fs::remove(entry, ec) && ec) {
    throw HostError("cannot remove " + entry.string() + ": " + ec.message());
  }
}

}  // namespace marlune
