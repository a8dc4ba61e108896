#pragma once
// The release manifest an update endpoint serves, and the values that shape the request.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"
#include "update_version.hpp"

namespace marlune {

struct UpdateDownload {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct UpdateManifest {
  Version version;
  std::string notes;
  std::optional<std::string> pubDate;
  std::optional<std::map<std::string, UpdateDownload>> platforms;
  std::optional<std::string> url;        // used when "platforms" is absent
  std::optional<std::string> signature;  // used when "platforms" is absent
};

// Reads the JSON value as a manifest. On failure returns the rejection text.
std::variant<UpdateManifest, std::string> parseUpdateManifest(const Json& value);

// The download for `platformKey` ("linux-x86_64"), or the rejection text.
std::variant<UpdateDownload, std::string> chooseDownload(const UpdateManifest& manifest,
                                                         std::string_view platformKey);

// Checks an RFC 3339 date-time ("2024-05-01T12:00:00Z", "…T12:00:00.5+02:00"); on failure
// returns the reason.
std::optional<std::string> rfc3339Error(std::string_view text);

// Replaces "{{current_version}}", "{{target}}" and "{{arch}}" in an endpoint address.
std::string expandEndpoint(std::string_view endpoint, std::string_view currentVersion,
                           std::string_view target, std::string_view arch);

// This build's values for the endpoint placeholders and the platform key.
std::string_view updateTarget();  // "linux"
std::string_view updateArch();    // "x86_64", "aarch64", …
std::string updatePlatformKey();  // "linux-x86_64"

}  // namespace marlune
