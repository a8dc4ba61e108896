#pragma once
// Where the pages' file operations may reach: a list of glob patterns that a resolved
// path must match, and the resolution that turns a page's (path, baseDir) into that path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace marlune {

// Glob matching as the scope uses it: "*" is any run of characters other than "/", "?"
// one such character, "[...]" a class ("[!...]" negated, "a-z" ranges). None of them
// matches a "." that starts a path component; only a literal "." does. Letter case must
// match exactly: Linux file names are case-sensitive, so a folded match would let
// ".../COM.MARLUNE.APP/x" reach a folder beside the data folder. A "[" without its "]"
// is an ordinary character.
bool globMatch(std::string_view pattern, std::string_view text);

// `literal` with every glob-special character wrapped in a class, so it matches itself.
std::string globEscape(std::string_view literal);

class FileScope {
 public:
  explicit FileScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // "$APPDATA/*" and "$APPDATA" with the directory's path in place of "$APPDATA". When
  // the directory's location runs through a symbolic link (say /home -> /var/home), its
  // resolved form is allowed as well, since existing paths are checked in resolved form.
  static FileScope forAppData(const std::filesystem::path& appDataDir);

  bool allows(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> patterns_;
};

// `p` rebuilt from its components: repeated and trailing separators and "." dropped,
// ".." kept.
std::filesystem::path rebuildFromComponents(const std::filesystem::path& p);

// The path a file operation acts on. `baseDir` may only be "AppData" (= appDataDir);
// without it `path` must be absolute. An absolute `path` replaces the base; "" is the
// base itself. An existing path is replaced by its canonical form. Throws HostError
// "path not allowed on the configured scope: PATH" when the scope does not allow it.
std::filesystem::path resolvePath(std::string_view path, const std::optional<std::string>& baseDir,
                                  const FileScope& scope, const std::filesystem::path& appDataDir);

// The same for a command's arguments: "path" (required) and "baseDir" (optional).
std::filesystem::path resolvePath(const Json& args, const FileScope& scope,
                                  const std::filesystem::path& appDataDir);

}  // namespace marlune
