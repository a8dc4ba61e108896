#pragma once
// The pages' file operations, each confined to the file scope: createDirectory,
// pathExists, readFileText, writeFileContents.
#include <filesystem>

#include "dispatcher.hpp"
#include "file_scope.hpp"
#include "utf8.hpp"

namespace marlune {

// `scope` and `appDataDir` must outlive the dispatcher.
void registerFileCommands(Dispatcher& dispatcher, const FileScope& scope,
                          const std::filesystem::path& appDataDir);

}  // namespace marlune
