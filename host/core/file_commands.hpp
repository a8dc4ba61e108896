#pragma once
// The pages' file operations, each confined to the file scope: createDirectory,
// pathExists, readFileText, writeFileContents. Each takes the command's arguments
// ("path", optional "baseDir", ...) and answers its result.
#include <filesystem>

#include "file_scope.hpp"
#include "json.hpp"

namespace marlune {

class FileCommands {
 public:
  // `scope` must outlive this object.
  FileCommands(const FileScope& scope, std::filesystem::path appDataDir)
      : scope_(scope), appDataDir_(std::move(appDataDir)) {}

  Json createDirectory(const Json& args) const;
  Json pathExists(const Json& args) const;
  Json readFileText(const Json& args) const;
  Json writeFileContents(const Json& args) const;

 private:
  const FileScope& scope_;
  std::filesystem::path appDataDir_;
};

}  // namespace marlune
