#pragma once
#include <string_view>

#include "version.hpp"

namespace marlune::config {

inline constexpr std::string_view kProductName = "Marlune";
inline constexpr std::string_view kVersion = kVersionText;
inline constexpr std::string_view kBundleIdentifier = "com.marlune.app";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Marlune - AI assistant";
inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 768;

// The private scheme that serves the embedded pages; all pages share one origin.
inline constexpr std::string_view kScheme = "marlune";
inline constexpr std::string_view kOrigin = "marlune://localhost";
// Sent with every page. A web engine flaw or a hostile reply must not run script from
// elsewhere or open frames and plug-ins. Styles may be inline (the framework sets style
// attributes); CSS brings data: images. The provider is reached through our own origin, and
// so is a remote image the user clicked (the host fetches it), so nothing may go elsewhere:
// script that got into the page cannot send data out through image addresses.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; manifest-src 'self'; form-action 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

// Pattern a link must match (from its start) before it is handed to the desktop.
inline constexpr std::string_view kLinkPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Provider API root used when OPENAI_BASE_URL is not set in the environment.
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://api.openai.com/v1";

// Launch-at-login registration.
inline constexpr std::string_view kLaunchArgument = "--flag1";

}  // namespace marlune::config
