#pragma once
// The tray menu (tray_menu.hpp) as com.canonical.dbusmenu describes it to a
// StatusNotifierHost: item properties, the layout, and the parameter lists its methods take.
#include <gio/gio.h>

#include <string>
#include <vector>

namespace marlune::gtk::dbusmenu {

// The menu never changes: one layout revision for the whole run.
inline constexpr guint32 kRevision = 1;

// An item's properties (a floating a{sv}), limited to `names` unless that is empty.
GVariant* itemProperties(gint32 id, const std::vector<std::string>& names);
// The (ia{sv}av) layout below `id`, `depth` levels deep (-1: all); floating.
GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names);
// The root (0) or an item of the menu.
bool knownId(gint32 id);
// The members of an `as` and an `ai`.
std::vector<std::string> strings(GVariant* as);
std::vector<gint32> ints(GVariant* ai);

}  // namespace marlune::gtk::dbusmenu
