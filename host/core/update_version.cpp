/*
 * Parses strict semantic versions, writes them back as text and puts them in a total order.
 * Parsing cuts the text from its end: build metadata, then pre-release, then the three numbers.
 * Numeric identifiers stay strings and are compared as digits, so they may be of any length, while
 * the three main numbers must fit 64 bits.
 */
#include "update_version.hpp"

#include <algorithm>

namespace marlune {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifierChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parseNumber(std::string_view s, std::uint64_t& out, std::string* reason, const char* what) {
  if (!allDigits(s)) {
    if (reason) *reason = std::string("the ") + what + " version is not a number";
    return false;
  }
  if (s.size() > 1 && s[0] == '0') {
    if (reason) *reason = std::string("the ") + what + " version has a leading zero";
    return false;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a last digit of 5 gives exactly the maximum and passes; 6 is refused.
    if (v > (UINT64_MAX - d) / 10) {
      if (reason) *reason = std::string("the ") + what + " version is too large";
      return false;
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Keeps empty parts and returns at least one: "1..2" gives "1", "" and "2". This is how "1.2.3-"
// reaches the empty-identifier check and is refused.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t i = s.find(sep, start);
    parts.push_back(
        s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return parts;
}

bool parseIdentifiers(std::string_view s, bool numericNoLeadingZero, std::vector<std::string>& out,
                      std::string* reason, const char* what) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty() || !identifierChars(id)) {
      if (reason)
        *reason = std::string("invalid ") + what + " identifier \"" + std::string(id) + "\"";
      return false;
    }
    // Asked for pre-releases only: "1.0.0-01" is refused, "1.0.0+01" is accepted, and "01a" passes
    // in both places as it is not a number.
    if (numericNoLeadingZero && allDigits(id) && id.size() > 1 && id[0] == '0') {
      if (reason) *reason = std::string("numeric ") + what + " identifier has a leading zero";
      return false;
    }
    out.emplace_back(id);
  }
  return true;
}

std::strong_ordering compareIdentifier(const std::string& a, const std::string& b) {
  const bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) {
    // Numbers without leading zeros: the longer is the larger.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    if (x.size() != y.size()) return x.size() <=> y.size();
    // At equal length, text order is number order, so nothing is converted and nothing can
    // overflow.
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
    return a.size() <=> b.size();  // "01" and "1" (build metadata only): still a total order
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compareLists(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compareIdentifier(a[i], b[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so "beta" (1) ranks below "beta.1" (2).
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::toString() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

std::optional<Version> parseVersion(std::string_view text, std::string* reason) {
  Version v;
  std::string_view core = text;
  // The plus is looked for first because build metadata may hold hyphens: in "1.2.3+a-b" the
  // hyphen would otherwise start a pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    if (!parseIdentifiers(core.substr(plus + 1), false, v.build, reason, "build metadata"))
      return std::nullopt;
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    if (!parseIdentifiers(core.substr(dash + 1), true, v.pre, reason, "pre-release"))
      return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto nums = split(core, '.');
  if (nums.size() != 3) {
    if (reason) *reason = "expected major.minor.patch";
    return std::nullopt;
  }
  if (!parseNumber(nums[0], v.major, reason, "major") ||
      !parseNumber(nums[1], v.minor, reason, "minor") ||
      !parseNumber(nums[2], v.patch, reason, "patch"))
    return std::nullopt;
  return v;
}

std::strong_ordering compareVersions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Handled apart because compareLists puts an empty list lowest, while a release must rank above
  // its pre-releases: 1.0.0 above 1.0.0-beta.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compareLists(a.pre, b.pre); c != 0) return c;
  // Build metadata counts too, so the result is equal only for versions that match in every part:
  // 1.0.0+2 ranks above 1.0.0+1.
  return compareLists(a.build, b.build);
}

}  // namespace marlune
