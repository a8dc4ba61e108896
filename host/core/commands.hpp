#pragma once
// The bridge's allow-list: every command the pages may call, declared in one table
// (commands.cpp) and added to the dispatcher in one go at start-up.
#include "dispatcher.hpp"

namespace marlune {

struct AppServices;
class AskInbox;
class FileChooser;
class FileCommands;
class HistoryStore;
class LaunchAtLogin;
class PageKeeper;
class ShortcutService;
class SqlLayer;

// What the commands act on; each must outlive the dispatcher. A test may leave some out:
// the commands of a missing service are then not added.
struct CommandServices {
  AppServices* app = nullptr;
  const FileCommands* files = nullptr;
  SqlLayer* sql = nullptr;
  LaunchAtLogin* launchAtLogin = nullptr;
  ShortcutService* shortcuts = nullptr;
  PageKeeper* pageKeeper = nullptr;
  HistoryStore* history = nullptr;
  // Where exports go; without it the export commands answer an error.
  FileChooser* fileChooser = nullptr;
  // What was selected when the user asked about it, until the page takes it.
  AskInbox* asks = nullptr;
};

// Adds the table's commands; throws HostError when a name is already in `dispatcher`.
// `services` must outlive the dispatcher.
void addCommands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace marlune
