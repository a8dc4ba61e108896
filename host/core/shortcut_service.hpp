#pragma once
// The global-shortcut service: the registration table of the shortcuts this program has
// grabbed.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accelerator.hpp"
#include "platform.hpp"

namespace marlune {

// How the shortcut reaches this program on this desktop, for the settings page: "x11" (key
// grabs), "portal" (the desktop's global shortcuts portal) or "none" (the user binds
// `toggleCommand` in the desktop's keyboard settings).
struct ShortcutWay {
  std::string mode = "x11";
  std::string toggleCommand;
  std::string askCommand;  // the same for "Ask about selection"
};

class ShortcutService {
 public:
  ShortcutService(HotKeyBackend& backend, PageCallbacks& callbacks, ShortcutWay way = {});
  const ShortcutWay& way() const { return way_; }
  // Runs on every press that matches, and on summon(), before the page's handler: brings the
  // window up at once, so the summon does not wait on the page (which may be painting).
  void setBringUp(std::function<void()> bringUp) { bringUp_ = std::move(bringUp); }

  // Grabs the combination and remembers the page handler. Fails on text that does not
  // parse, on text already registered, and with "Invalid accelerator" when there is no
  // key or the key cannot be registered, and with "Shortcut … is already taken by another
  // program" when the system refuses the grab; a failed registration changes nothing.
  // An entry of this very text whose page has gone (see detachPage) takes the new handler
  // without a new grab; other such entries are given up once this one is registered.
  void registerShortcut(const std::string& text, std::uint32_t handlerId);
  // True when an entry was registered from this very text by the page that is there now.
  // Fails on text that does not parse.
  bool isRegistered(const std::string& text);
  // Gives up the page's entries; entries whose page has gone stay until the next page
  // registers its own.
  void unregisterAll();
  // Runs what a press of the shortcut runs (the page's handler of the first entry), for a
  // request that comes another way (the command line). False when nothing is registered.
  bool summon();
  // A grabbed combination was pressed: calls the handler of the matching entry, if any.
  void pressed(std::uint8_t modifiers, const std::string& key);

  // The page was ended on purpose and will be loaded again: its handlers are gone, but the
  // combinations stay grabbed (a desktop portal may ask the user again for each new grab).
  // Until the next page registers, a press or summon() runs `unattended` instead.
  void detachPage(std::function<void()> unattended);

  // The second, optional shortcut, "Ask about selection". Its presses run `onAsk`, the host's
  // own: no page handler, so it stays through page reloads and while the page is away.
  void setAskAction(std::function<void()> onAsk) { onAsk_ = std::move(onAsk); }
  // Makes `text` the ask shortcut; blank text removes it, the text it already is changes
  // nothing. Fails on text that does not parse, with "Invalid accelerator" when it cannot be
  // registered, when it is the combination of the summon shortcut, and when another program
  // holds it; the ask shortcut then stays as it was.
  void setAskShortcut(const std::string& text);
  // The ask shortcut's text as it was set; "" when there is none.
  std::string askShortcut();

 private:
  struct Entry {
    std::string text;
    Accelerator accelerator;
    std::optional<std::uint32_t> handlerId;  // none: the page that registered it has gone
  };
  // The page's handler of the entry, or the host's own answer for an entry whose page has gone.
  void run(const Entry& entry, const std::function<void()>& unattended);

  HotKeyBackend& backend_;
  const ShortcutWay way_;
  PageCallbacks& callbacks_;
  // Serialises register/unregister, and is held while the backend works. Presses never
  // take it: the backend may wait for the main loop, which is where presses arrive.
  std::mutex changeMutex_;
  // Guards the table itself; held only briefly, never across a backend or page call.
  std::mutex tableMutex_;
  std::vector<Entry> table_;
  std::function<void()> unattended_;  // guarded by tableMutex_
  std::function<void()> bringUp_;
  struct AskEntry {
    std::string text;
    Accelerator accelerator;
  };
  std::optional<AskEntry> ask_;  // guarded by tableMutex_
  std::function<void()> onAsk_;
};

}  // namespace marlune
