/*
 * Turns the fixed tray menu into the variants a dbusmenu host asks for, and unpacks the argument
 * arrays of its requests. A layout nests the entries under root id 0, and each node takes its
 * properties from the same function that answers property queries, so the two agree.
 */
#include "tray_dbusmenu.hpp"

#include "tray_menu.hpp"

namespace marlune::gtk::dbusmenu {

GVariant* itemProperties(gint32 id, const std::vector<std::string>& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* key, GVariant* value) {
    bool wanted = names.empty();
    for (const std::string& n : names) wanted = wanted || n == key;
    if (wanted)
      g_variant_builder_add(&b, "{sv}", key, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const MenuEntry* e = findMenuEntry(id)) {
    if (e->id) {
      add("label", g_variant_new_string(e->label));
      add("enabled", g_variant_new_boolean(TRUE));
    } else {
      add("type", g_variant_new_string("separator"));
    }
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children, so the recursion ends after one level even for depth -1, which
  // becomes -2. Depth 0 gives the root alone.
  if (id == 0 && depth != 0)
    for (const MenuEntry& e : kMenu)
      g_variant_builder_add(&children, "v", layout(e.dbusId, depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", id, itemProperties(id, names),
                       g_variant_builder_end(&children));
}

bool knownId(gint32 id) {
  return id == 0 || findMenuEntry(id);
}

std::vector<std::string> strings(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  const gchar* s;
  g_variant_iter_init(&it, as);
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<gint32> ints(GVariant* ai) {
  gsize n = 0;
  // The array belongs to the variant, so the numbers are copied out before the caller releases it.
  const auto* data = static_cast<const gint32*>(g_variant_get_fixed_array(ai, &n, sizeof(gint32)));
  return std::vector<gint32>(data, data + n);
}

}  // namespace marlune::gtk::dbusmenu
