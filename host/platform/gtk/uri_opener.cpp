#include <gio/gio.h>

#include "desktop_services.hpp"
#include "gerror.hpp"
#include "glib_owner.hpp"
#include "main_loop.hpp"
#include "software_rendering.hpp"

namespace marlune::gtk {

void GioOpener::openUri(const std::string& uri) {
  runOnMain([&uri] {
    GError* err = nullptr;
    // Without the view's rendering switches: the handler draws as it normally would.
    const Owned<GAppLaunchContext> context(newCleanLaunchContext());
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &err);
    if (!launched) {
      throwGError(err, "no application to open the link");
    }
  });
}

}  // namespace marlune::gtk
