/*
 * Defines what the page can ask of the host. A constant table pairs each command name with the
 * service it needs and a small handler that checks the arguments, calls the service and wraps the
 * result as JSON. At start-up the table is walked once, and only commands whose service exists are
 * handed to the dispatcher. Handlers keep no state of their own: they reach everything through the
 * shared CommandServices, which therefore has to stay alive as long as the dispatcher can call
 * them.
 */
#include "commands.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "app_services.hpp"
#include "ask.hpp"
#include "clicked_images.hpp"
#include "error.hpp"
#include "file_commands.hpp"
#include "history_store.hpp"
#include "host_config.hpp"
#include "launch_at_login.hpp"
#include "page_keeper.hpp"
#include "provider_forward.hpp"
#include "shortcut_service.hpp"
#include "sql_layer.hpp"
#include "update_minisign.hpp"

namespace marlune {
namespace {

// The page has to name the window, but one label is accepted and any other throws, so handlers can
// pass the result straight on.
std::string labelArg(const Json& args) {
  std::string label = stringArg(args, "label");
  if (label != config::kWindowLabel) throw HostError("window not found: " + label);
  return label;
}

// Absent values mean "no values".
Json valuesArg(const Json& args) {
  // Only a missing key becomes an empty array; a value that is present, even null, is passed on
  // unchanged.
  auto it = args.find("values");
  return it == args.end() ? Json::array() : *it;
}

// The picture type the bytes are by their signature, or nullptr: what the clipboard's owner
// calls them is not trusted.
const char* pictureType(std::string_view b) {
  const auto at = [&b](std::size_t i, std::string_view sig) {
    return b.substr(i, sig.size()) == sig;
  };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  return nullptr;
}

std::uint32_t callbackIdArg(const Json& args, const char* name) {
  const Json& v = requireArg(args, name);
  const auto fail = [name]() -> HostError {
    return HostError(std::string("argument `") + name + "` must be a callback id");
  };
  // Fractions and strings are refused here. The type tests come before get, so a wrong argument
  // gives a HostError that names it.
  if (!v.is_number_integer()) throw fail();
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) throw fail();
  const std::uint64_t id = v.get<std::uint64_t>();
  // Without this test the cast below would wrap: 4294967296 would become id 0 and point at a
  // different callback.
  if (id > std::numeric_limits<std::uint32_t>::max()) throw fail();
  return static_cast<std::uint32_t>(id);
}

// Each value stands for one service pointer in CommandServices. A new value also needs its case in
// present(), or the commands that use it are never registered.
enum class Needs { app, files, sql, launchAtLogin, shortcuts, pageKeeper, history, asks };

// One row of the table. The handler is a plain function pointer, so it must be a lambda without
// captures and gets the services on each call. Handlers that return nullptr or a string spell out
// "-> Json", because otherwise the lambda's return type would not fit this pointer. A handler may
// use the service named in needs without a null test; any other optional part it must test itself.
struct Command {
  std::string_view name;
  Needs needs;
  Json (*run)(const CommandServices& s, const Json& args);
};

// The whole allow-list. Handlers return null for "nothing" and fail by throwing HostError.
constexpr Command kCommands[] = {
    // The window, the application, the clipboard, links and the stored API key.
    {"showWindow", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       s.app->window.show(labelArg(a));
       return nullptr;
     }},
    {"focusWindow", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       s.app->window.focus(labelArg(a));
       return nullptr;
     }},
    {"hideWindow", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       s.app->window.hide(labelArg(a));
       return nullptr;
     }},
    {"appVersion", Needs::app,
     [](const CommandServices&, const Json&) -> Json { return std::string(config::kVersion); }},
    {"writeClipboardText", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       s.app->clipboard.writeText(stringArg(a, "text"));
       return nullptr;
     }},
    // A picture the user pastes: the page's paste event does not carry it.
    {"readClipboardImage", Needs::app,
     [](const CommandServices& s, const Json&) -> Json {
       std::optional<ClipboardImage> image = s.app->clipboard.readImage();
       // An empty clipboard answer is a normal null reply, whereas an oversized or unknown picture
       // is an error the page can show.
       if (!image) return nullptr;
       // Checked before encoding, because base64 turns every 3 bytes into 4 characters: a 6 MB
       // picture would become 8 MB of text.
       if (image->bytes.size() > kMaxClipboardImageBytes) {
         throw HostError("The picture on the clipboard is larger than " +
                         std::to_string(kMaxClipboardImageBytes / (1024 * 1024)) + " MB.");
       }
       const char* type = pictureType(image->bytes);
       if (!type) throw HostError("The clipboard holds no PNG, JPEG, WebP or GIF picture.");
       return Json{{"type", type}, {"base64", base64Encode(image->bytes)}};
     }},
    {"openLink", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       const std::string url = stringArg(a, "url");
       if (!linkMatchesPattern(url)) {
         throw HostError(
             "Scoped command argument at position 0 was found, but failed regex validation " +
             std::string(config::kLinkPattern));
       }
       // The pattern is tested on the text the page sent, before linkToOpen derives the address
       // that is really opened. Keep that order, so that nothing is opened for a link that does
       // not match.
       s.app->opener.openUri(linkToOpen(url));
       return nullptr;
     }},
    // The key itself never goes to a log or a stream: it only travels in the reply.
    {"loadApiKey", Needs::app,
     [](const CommandServices& s, const Json&) -> Json { return s.app->credentials.loadApiKey(); }},
    {"storeApiKey", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       s.app->credentials.storeApiKey(stringArg(a, "key"));
       return nullptr;
     }},
    {"clickedImage.allow", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       // Needs::app vouches only for s.app, so this inner part has its own test.
       if (!s.app->clickedImages) throw HostError("remote images cannot be loaded");
       // The time argument is left to its default, so the age of the press is measured at the
       // moment this command runs.
       return s.app->clickedImages->allow(stringArg(a, "url"));
     }},
    {"providerReply.taken", Needs::app,
     [](const CommandServices& s, const Json& a) -> Json {
       const auto count = [&](const char* name) {
         const Json& v = requireArg(a, name);
         // The sign has to be tested before reading the value as unsigned: -1 would otherwise turn
         // into 18446744073709551615 and pass as a huge count.
         if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
           throw HostError(std::string("argument `") + name + "` must be a count");
         return v.get<std::uint64_t>();
       };
       const std::uint64_t stream = count("stream"), bytes = count("bytes");
       // The callback is optional. Both counts are checked before this point, so bad arguments
       // fail even when nobody is listening.
       if (s.app->replyTaken) s.app->replyTaken(stream, bytes);
       return nullptr;
     }},
    {"providerBaseUrl", Needs::app,
     [](const CommandServices& s, const Json&) -> Json { return s.app->providerBase.inForce(); }},
    // What an empty "baseUrl" stands for, for the settings page to show.
    {"providerDefaultBaseUrl", Needs::app,
     [](const CommandServices& s, const Json&) -> Json {
       return s.app->providerBase.defaultUrl();
     }},

    // Files, confined to the file scope.
    {"createDirectory", Needs::files,
     [](const CommandServices& s, const Json& a) { return s.files->createDirectory(a); }},
    {"pathExists", Needs::files,
     [](const CommandServices& s, const Json& a) { return s.files->pathExists(a); }},
    {"readFileText", Needs::files,
     [](const CommandServices& s, const Json& a) { return s.files->readFileText(a); }},
    {"writeFileContents", Needs::files,
     [](const CommandServices& s, const Json& a) { return s.files->writeFileContents(a); }},

    // SQLite databases in the application-data folder.
    {"sql.load", Needs::sql,
     [](const CommandServices& s, const Json& a) -> Json {
       return s.sql->load(stringArg(a, "db"));
     }},
    {"sql.execute", Needs::sql,
     [](const CommandServices& s, const Json& a) -> Json {
       // "db" and "query" go through stringArg, while "values" may be left out for a statement
       // without parameters.
       return s.sql->execute(stringArg(a, "db"), stringArg(a, "query"), valuesArg(a));
     }},
    {"sql.select", Needs::sql,
     [](const CommandServices& s, const Json& a) -> Json {
       return s.sql->select(stringArg(a, "db"), stringArg(a, "query"), valuesArg(a));
     }},
    {"sql.close", Needs::sql,
     [](const CommandServices& s, const Json& a) -> Json {
       auto it = a.find("db");
       // A missing "db" and an explicit null mean the same and are passed on as no name; anything
       // else has to get through stringArg.
       if (it == a.end() || it->is_null()) return s.sql->close(std::nullopt);
       return s.sql->close(stringArg(a, "db"));
     }},

    // Launch at login.
    {"isLaunchAtLoginEnabled", Needs::launchAtLogin,
     [](const CommandServices& s, const Json&) -> Json { return s.launchAtLogin->isEnabled(); }},
    {"enableLaunchAtLogin", Needs::launchAtLogin,
     [](const CommandServices& s, const Json&) -> Json {
       s.launchAtLogin->enable();
       return nullptr;
     }},
    {"disableLaunchAtLogin", Needs::launchAtLogin,
     [](const CommandServices& s, const Json&) -> Json {
       s.launchAtLogin->disable();
       return nullptr;
     }},

    // Global shortcuts.
    {"registerGlobalShortcut", Needs::shortcuts,
     [](const CommandServices& s, const Json& a) -> Json {
       // The page passes a callback id rather than a function, since only JSON crosses the bridge.
       s.shortcuts->registerShortcut(stringArg(a, "shortcut"), callbackIdArg(a, "handler"));
       return nullptr;
     }},
    {"isGlobalShortcutRegistered", Needs::shortcuts,
     [](const CommandServices& s, const Json& a) -> Json {
       return s.shortcuts->isRegistered(stringArg(a, "shortcut"));
     }},
    {"globalShortcutWay", Needs::shortcuts,
     [](const CommandServices& s, const Json&) -> Json {
       return Json{{"mode", s.shortcuts->way().mode},
                   {"toggleCommand", s.shortcuts->way().toggleCommand},
                   {"askCommand", s.shortcuts->way().askCommand}};
     }},
    {"unregisterAllGlobalShortcuts", Needs::shortcuts,
     [](const CommandServices& s, const Json&) -> Json {
       s.shortcuts->unregisterAll();
       return nullptr;
     }},

    // "Ask about selection": its own shortcut, whose presses the host answers, and the
    // selected text waiting for the page.
    {"askShortcut.set", Needs::shortcuts,
     [](const CommandServices& s, const Json& a) -> Json {
       s.shortcuts->setAskShortcut(stringArg(a, "shortcut"));
       return nullptr;
     }},
    {"ask.listen", Needs::asks,
     [](const CommandServices& s, const Json& a) -> Json {
       s.asks->listen(callbackIdArg(a, "handler"));
       return nullptr;
     }},
    {"ask.take", Needs::asks,
     [](const CommandServices& s, const Json&) -> Json { return s.asks->take(); }},

    // The page's state across the end of its web process while the window is hidden
    // (page_keeper.hpp). The state is kept in memory only and never logged.
    {"pageState.listen", Needs::pageKeeper,
     [](const CommandServices& s, const Json& a) -> Json {
       s.pageKeeper->listen(callbackIdArg(a, "handler"));
       return nullptr;
     }},
    {"pageState.keep", Needs::pageKeeper,
     [](const CommandServices& s, const Json& a) -> Json {
       const Json& releasable = requireArg(a, "releasable");
       // Tested first so that a wrong type is reported as a HostError naming the argument, not as
       // the JSON library's own type error.
       if (!releasable.is_boolean()) throw HostError("argument `releasable` must be a boolean");
       auto state = a.find("state");
       // "state" is optional: when the page leaves it out, a null value is handed over together
       // with the flag.
       s.pageKeeper->answer(releasable.get<bool>(), state == a.end() ? Json() : *state);
       return nullptr;
     }},
    {"pageState.take", Needs::pageKeeper,
     [](const CommandServices& s, const Json&) -> Json { return s.pageKeeper->take(); }},
    {"pageState.shown", Needs::pageKeeper,
     [](const CommandServices& s, const Json&) -> Json {
       s.pageKeeper->shown();
       return nullptr;
     }},

    // The conversation history the user opted into (history_store.hpp): typed operations
    // only, never SQL, each checking its arguments.
    {"history.status", Needs::history,
     [](const CommandServices& s, const Json&) -> Json { return s.history->status(); }},
    {"history.append", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->append(a); }},
    {"history.update", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->update(a); }},
    {"history.dropReply", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->dropReply(a); }},
    {"history.list", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->list(a); }},
    {"history.search", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->search(a); }},
    {"history.open", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->open(a); }},
    {"history.delete", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json { return s.history->remove(a); }},
    {"history.deleteAll", Needs::history,
     [](const CommandServices& s, const Json&) -> Json { return s.history->removeAll(); }},
    {"history.export", Needs::history,
     [](const CommandServices& s, const Json& a) -> Json {
       // The history can exist without a file chooser, and present() looks only at the history.
       // The command is then registered but refuses to run.
       if (!s.fileChooser) throw HostError("exporting is not available here");
       return s.history->exportOne(a, *s.fileChooser);
     }},
    {"history.exportAll", Needs::history,
     [](const CommandServices& s, const Json&) -> Json {
       if (!s.fileChooser) throw HostError("exporting is not available here");
       return s.history->exportAll(*s.fileChooser);
     }},
};

bool present(const CommandServices& s, Needs needs) {
  switch (needs) {
    case Needs::app:
      return s.app != nullptr;
    case Needs::files:
      return s.files != nullptr;
    case Needs::sql:
      return s.sql != nullptr;
    case Needs::launchAtLogin:
      return s.launchAtLogin != nullptr;
    case Needs::shortcuts:
      return s.shortcuts != nullptr;
    case Needs::pageKeeper:
      return s.pageKeeper != nullptr;
    case Needs::history:
      return s.history != nullptr;
    case Needs::asks:
      return s.asks != nullptr;
  }
  // Reached only by a value with no case above. The switch has no default, which lets compilers
  // warn when an enumerator is forgotten.
  return false;
}

}  // namespace

// Registers the handlers for the services that exist at this moment. The closures keep the address
// of services, not a copy, so the caller's object must outlive them and must not be a temporary.
void addCommands(Dispatcher& dispatcher, const CommandServices& services) {
  const CommandServices* s = &services;
  for (const Command& c : kCommands) {
    // Presence is tested once, here. A pointer filled in later adds no command, and one cleared
    // later would be dereferenced by handlers already registered. With sql null, for example, the
    // four "sql." commands are left out and the rest still work.
    if (!present(services, c.needs)) continue;
    // Only the function pointer is copied out of the row; s is captured as a pointer, so each call
    // sees the current contents of services.
    dispatcher.add(std::string(c.name),
                   [s, run = c.run](const Json& args) { return run(*s, args); });
  }
}

}  // namespace marlune
