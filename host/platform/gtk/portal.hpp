#pragma once
// The desktop portal (xdg-desktop-portal) on the session bus: one name, one object.
namespace marlune::gtk {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";

}  // namespace marlune::gtk
