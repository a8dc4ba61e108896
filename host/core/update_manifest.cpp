/*
 * Turns the JSON an update endpoint serves into a checked manifest, picks one platform's download
 * out of it, and fills the placeholders in an endpoint address. Parsing stops at the first problem
 * and hands back its text instead of throwing. A parsed manifest has one of two shapes, a
 * platforms map or a top-level address and signature, and choosing a download relies on one of
 * them being filled.
 */
#include "update_manifest.hpp"

#include <cctype>

namespace marlune {
namespace {

// Looks at the form alone: "a:b" passes, while "/file", ":x" and "https:" do not, the last because
// nothing follows the colon.
bool isAbsoluteUrl(const std::string& s) {
  // scheme ":" rest, where the scheme starts with a letter (RFC 3986).
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Reads exactly n digits at pos. The length test comes first, so a position past the end is a
// plain failure, and out keeps its old value unless all n characters are digits.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Works by fixed positions: date at 0 to 9, separator at 10, time at 11 to 18, then an optional
// fraction and the zone. Month, day and time ranges are judged last, once the whole text has the
// right shape.
std::optional<std::string> rfc3339Error(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day))
    return "invalid date (expected YYYY-MM-DD)";
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return "missing time (expected \"T\" after the date)";
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second))
    return "invalid time (expected hh:mm:ss)";
  // For "2024-05-01T12:00:00.5+02:00" the fraction's digits start at 20, the sign is at 21, and
  // adding 6 for "+02:00" gives 27, the full length.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return "invalid fraction of a second";
  }
  if (i >= s.size()) return "missing time zone offset";
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || s.size() < i + 4 || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return "invalid time zone offset";
    if (oh > 23 || om > 59) return "time zone offset out of range";
    i += 6;
  } else {
    return "invalid time zone offset";
  }
  if (i != s.size()) return "trailing characters after the date-time";
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return "month out of range";
  // 2024 and 2000 are leap years and 1900 is not, so 1900-02-29 fails the day check below.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int maxDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > maxDay) return "day out of range";
  if (hour > 23 || minute > 59 || second > 60) return "time out of range";
  return std::nullopt;
}

std::variant<UpdateManifest, std::string> parseUpdateManifest(const Json& value) {
  if (!value.is_object()) return std::string("the updater response is not a JSON object");
  UpdateManifest m;

  const Json* version = nullptr;
  // A present version wins over name even when it is null or of another type; that is then an
  // error, not a reason to fall back.
  if (auto it = value.find("version"); it != value.end())
    version = &*it;
  else if (auto nt = value.find("name"); nt != value.end())
    version = &*nt;
  if (!version) return std::string("the `version` field was not set on the updater response");
  if (!version->is_string()) return std::string("invalid value for `version`: not a string");
  // The view points into the string held by value, so nothing is copied. Each leading v is
  // dropped, since parseVersion takes none: "v1.2.3" becomes "1.2.3".
  std::string_view text = version->get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string reason;
  auto parsed = parseVersion(text, &reason);
  if (!parsed) return "invalid value for `version`: " + reason;
  m.version = std::move(*parsed);

  // Null counts as absent here, and likewise for pub_date and platforms.
  if (auto it = value.find("notes"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::string("invalid value for `notes`: not a string");
    m.notes = it->get<std::string>();
  }

  if (auto it = value.find("pub_date"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::string("invalid value for `pub_date`: not a string");
    const std::string date = it->get<std::string>();
    if (auto err = rfc3339Error(date)) return "invalid value for `pub_date`: " + *err;
    m.pubDate = date;
  }

  // Once platforms is an object, the top-level url and signature are not read, even if the map is
  // empty. A single malformed entry rejects the whole manifest, also when it is for another
  // platform.
  if (auto it = value.find("platforms"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::string("invalid value for `platforms`: not an object");
    std::map<std::string, UpdateDownload> platforms;
    for (const auto& [key, entry] : it->items()) {
      const std::string where = "invalid value for `platforms." + key + "`: ";
      if (!entry.is_object()) return where + "not an object";
      auto url = entry.find("url");
      auto sig = entry.find("signature");
      if (url == entry.end() || !url->is_string()) return where + "`url` is missing";
      if (!isAbsoluteUrl(url->get<std::string>())) return where + "`url` is not an absolute URL";
      if (sig == entry.end() || !sig->is_string()) return where + "`signature` is missing";
      platforms[key] = {url->get<std::string>(), sig->get<std::string>()};
    }
    m.platforms = std::move(platforms);
    return m;
  }

  auto url = value.find("url");
  if (url == value.end() || url->is_null())
    return std::string("the `url` field was not set on the updater response");
  if (!url->is_string() || !isAbsoluteUrl(url->get<std::string>()))
    return std::string("invalid value for `url`: not an absolute URL");
  auto sig = value.find("signature");
  if (sig == value.end() || sig->is_null())
    return std::string("the `signature` field was not set on the updater response");
  if (!sig->is_string()) return std::string("invalid value for `signature`: not a string");
  m.url = url->get<std::string>();
  m.signature = sig->get<std::string>();
  return m;
}

// Needs a manifest as parseUpdateManifest returns it: without platforms, url and signature are
// dereferenced unchecked. The key must match exactly; a map without it does not fall back to the
// top-level pair.
std::variant<UpdateDownload, std::string> chooseDownload(const UpdateManifest& m,
                                                         std::string_view platformKey) {
  if (m.platforms) {
    auto it = m.platforms->find(std::string(platformKey));
    if (it == m.platforms->end())
      return "the platform `" + std::string(platformKey) +
             "` was not found on the response `platforms` object";
    return it->second;
  }
  return UpdateDownload{*m.url, *m.signature};
}

std::string expandEndpoint(std::string_view endpoint, std::string_view currentVersion,
                           std::string_view target, std::string_view arch) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> subs[] = {
      {"{{current_version}}", currentVersion}, {"{{target}}", target}, {"{{arch}}", arch}};
  for (const auto& [from, to] : subs) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot make this loop forever.
    for (std::size_t i = out.find(from); i != std::string::npos; i = out.find(from, i + to.size()))
      out.replace(i, from.size(), to);
  }
  return out;
}

std::string_view updateTarget() {
  return "linux";
}

// Settled at compile time: it names the processor the program was built for, which can differ from
// the machine's own.
std::string_view updateArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string updatePlatformKey() {
  return std::string(updateTarget()) + "-" + std::string(updateArch());
}

}  // namespace marlune
