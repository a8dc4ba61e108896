#pragma once
// The environment variables this program reads for itself, read once at start-up, and the
// path of its own executable.
#include <filesystem>
#include <optional>
#include <string>

namespace marlune::gtk {

struct Environment {
  // WAYLAND_DISPLAY: the session runs Wayland, so GDK tries it before X11.
  bool wayland = false;
  // MARLUNE_AUTOMATION: WebKitWebDriver may drive the view; the window shows at start.
  bool automation = false;
  // MARLUNE_SHOW_AT_START: the window shows at start.
  bool showAtStart = false;
  // MARLUNE_HOTKEYS: "x11", "portal" or "none" picks the shortcut's way; "" picks for us.
  std::string hotkeys;
  // MARLUNE_RELEASE_AFTER_SECONDS: how long the window stays hidden before the pages' web
  // process is ended (unset: the default).
  std::optional<std::string> releaseAfterSeconds;
  // OPENAI_BASE_URL: the provider base URL when keys.json names none ("": unset).
  std::string providerBaseUrl;
  // MARLUNE_TEST_UPDATE_STOP_AT: where the update end-to-end program kills itself during an
  // install ("point" or "point:N"); every other build ignores it.
  std::string updateStopAt;

  static Environment read();
};

// DESKTOP_STARTUP_ID and XDG_ACTIVATION_TOKEN go to the display server when GTK starts; one
// that is not short printable text is removed from the environment first (and logged).
void dropUnusableActivationTokens();

// The running executable (empty when the system does not say).
std::filesystem::path programPath();

}  // namespace marlune::gtk
