#pragma once
// Semantic versions (semver.org 2.0) as release manifests write them, with the total order
// the update check uses to decide whether a release is newer.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlune {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers ("beta", "1")
  std::vector<std::string> build;  // build-metadata identifiers

  // "1.2.3-beta.1+exp.sha"; no leading "v" (callers strip it).
  std::string toString() const;
};

// Parses a strict semantic version; on failure returns nullopt and sets `reason`.
std::optional<Version> parseVersion(std::string_view text, std::string* reason = nullptr);

// Major, minor, patch; then pre-release (a release without one ranks above one with it;
// identifiers compared numerically when both are numbers, numbers below words, words in
// ASCII order, a shorter list below a longer one it begins); then build metadata (none
// below some, identifiers compared the same way), so the order is total.
std::strong_ordering compareVersions(const Version& a, const Version& b);

}  // namespace marlune
