#pragma once
// The tray menu both backends show, top to bottom.
#include <glib.h>

namespace marlune::gtk {

// The numbers are the dbusmenu item ids (0 is the root); `id` is the name of the program's
// action the item activates; a separator has none.
struct MenuEntry {
  gint32 dbusId;
  const char* id;
  const char* label;
};
inline constexpr MenuEntry kMenu[] = {
    {1, "hide", "Hide"},
    {2, nullptr, nullptr},
    {3, "quit", "Quit Marlune"},
};

inline const MenuEntry* findMenuEntry(gint32 dbusId) {
  for (const MenuEntry& e : kMenu)
    if (e.dbusId == dbusId) return &e;
  return nullptr;
}

}  // namespace marlune::gtk
