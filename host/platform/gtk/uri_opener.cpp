#include <gio/gio.h>

#include "desktop_services.hpp"
#include "gerror.hpp"
#include "main_loop.hpp"

namespace marlune::gtk {

void GioOpener::openUri(const std::string& uri) {
  runOnMain([&uri] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      throwGError(err, "no application to open the link");
    }
  });
}

}  // namespace marlune::gtk
