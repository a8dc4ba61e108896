/*
 * Picks, checks and joins the provider's address, and sorts what may cross between page and
 * provider. ProviderBaseSource::inForce() yields the base URL as raw text, parseProviderBase()
 * checks it and splits it into parts, and forwardUrl() puts those parts and a page's suffix
 * together again. A bad base throws HostError, while a suffix that may not be forwarded just gives
 * nullopt. The header and method rules are pure functions of their arguments, and the substitute
 * answers share one JSON error shape. Nothing is kept between calls.
 */
#include "provider_forward.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "error.hpp"
#include "json.hpp"

namespace marlune {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isUnreserved(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "/a/b" made of non-empty segments of unreserved characters, no dot segments.
bool isPlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  for (;;) {
    // Without a further slash, find() gives npos and min() turns that into the path's end, which
    // marks the last segment. For "/a/b" the segments are [1,2) and [3,4), and the second ends the
    // loop. "/v1/" fails, since its last segment is empty.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (!std::all_of(seg.begin(), seg.end(), isUnreserved)) return false;
    if (end == path.size()) return true;
    i = end + 1;
  }
}

bool isHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.';
}

}  // namespace

std::string ProviderBase::url() const {
  const bool defaultPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  std::string out = scheme;
  out.append("://").append(host);
  if (!defaultPort) out.append(":").append(std::to_string(port));
  return out.append(path);
}

ProviderBase parseProviderBase(std::string_view url) {
  // Messages quote the URL, but never a user name or password in it.
  std::string shown(url);
  if (const std::size_t s = shown.find("://"); s != std::string::npos) {
    const std::size_t end = std::min(shown.find('/', s + 3), shown.size());
    const std::size_t at = shown.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at > s) shown.replace(s + 3, at - s - 3, "…");
  }
  // Builds the error but leaves throwing to the caller, so each refusal below reads as a throw and
  // visibly ends the function.
  auto fail = [&](const std::string& why) -> HostError {
    return HostError("The provider base URL \"" + shown + "\" " + why);
  };
  ProviderBase base;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) throw fail("is not an http or https address");
  base.scheme = lower(url.substr(0, sep));
  if (base.scheme != "http" && base.scheme != "https") {
    throw fail("is not an http or https address");
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    throw fail("must not have a query or a fragment");
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    throw fail("must not contain a user name or password");
  }

  std::string_view portText;
  // Brackets are handled first because the address inside has colons of its own, which the search
  // for a port would trip over. "[::1]:8080" has its closing bracket at 4: the host is "[::1]",
  // brackets kept so that url() can append a port, and ":8080" remains.
  if (!authority.empty() && authority.front() == '[') {  // IPv6 literal
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw fail("has a malformed host");
    const std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      throw fail("has a malformed host");
    }
    base.host = lower(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw fail("has a malformed host");
      portText = after.substr(1);
      if (portText.empty()) throw fail("has a malformed port");
    }
  } else {
    // The first colon splits host from port, so a second one lands in portText and fails the digit
    // test: "h:80:90" gives "80:90".
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) throw fail("has a malformed port");
    }
    if (host.empty()) throw fail("has no host");
    if (!std::all_of(host.begin(), host.end(), isHostChar)) throw fail("has a malformed host");
    base.host = lower(host);
  }
  if (!portText.empty()) {
    // Five digits at most keep std::stoi from overflowing, since 99999 is the largest value it can
    // meet. The range test after it refuses 0 and anything above 65535.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      throw fail("has a malformed port");
    }
    base.port = std::stoi(std::string(portText));
    if (base.port < 1 || base.port > 65535) throw fail("has a malformed port");
  } else {
    base.port = base.scheme == "https" ? 443 : 80;
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "/v1//" has become "/v1", and a lone "/" has become empty,
  // which is valid and skips the test. forwardUrl() needs this, as its suffix brings the slash
  // that joins the two.
  if (!path.empty() && !isPlainPath(path)) {
    throw fail("has a path that is not plain (dot segments or encoded characters)");
  }
  base.path = std::string(path);
  return base;
}

std::optional<std::string> forwardUrl(const ProviderBase& base, std::string_view suffix,
                                      std::string_view query) {
  // "%" is not an unreserved character, so an encoded dot segment such as "%2e%2e" is refused
  // along with the plain "..".
  if (!query.empty() || !isPlainPath(suffix)) return std::nullopt;
  return base.url() + std::string(suffix);
}

bool forwardableMethod(std::string_view method) {
  // Compared exactly, unlike header names: HTTP methods are case-sensitive, so "get" is refused.
  return method == "GET" || method == "POST";
}

bool forwardRequestHeader(std::string_view name) {
  const std::string n = lower(name);
  return n == "accept" || n == "content-type" || n == "authorization" ||
         n == "openai-organization" || n == "openai-project";
}

bool returnResponseHeader(std::string_view name) {
  const std::string n = lower(name);
  static constexpr std::string_view kDropped[] = {
      "connection",  "keep-alive", "proxy-connection",         "transfer-encoding", "te",
      "trailer",     "upgrade",    "content-length",           "content-encoding",  "set-cookie",
      "set-cookie2", "alt-svc",    "strict-transport-security"};
  // Works because the name was lowered first; new entries in kDropped must be written in lower
  // case or they never match.
  if (std::find(std::begin(kDropped), std::end(kDropped), n) != std::end(kDropped)) return false;
  // rfind() with position 0 can match only at the start, so this is a prefix test that does not
  // search the whole name.
  if (n.rfind("access-control-", 0) == 0) return false;
  return n != kNoBodyHeader;
}

bool answerHasNoBody(int status, std::string_view method, std::optional<long long> contentLength) {
  if (method == "HEAD") return true;
  if ((status >= 100 && status < 200) || status == 204 || status == 205 || status == 304) {
    return true;
  }
  // An undeclared length is not a length of 0: with nullopt the answer counts as having a body.
  return contentLength && *contentLength == 0;
}

namespace {

SubstituteAnswer errorAnswer(int status, const std::string& message, std::string_view type) {
  Json body = {{"error", {{"message", message}, {"type", type}}}};
  // The address comes from the provider: bytes that are not UTF-8 are replaced, not refused.
  return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace

SubstituteAnswer redirectRefusal(int status, std::string_view location) {
  constexpr std::size_t kShown = 2000;  // an address longer than this is no help to read
  // The cut counts bytes and may split a multi-byte character; errorAnswer() replaces the broken
  // remainder when it writes the JSON.
  std::string where(location.substr(0, kShown));
  if (location.size() > kShown) where += "…";
  const std::string code = std::to_string(status);
  const std::string message =
      where.empty() ? "the provider redirected (status " + code + ") without saying where"
                    : "the provider redirected to " + where + " (status " + code +
                          "); redirects are not followed: check the provider base URL";
  // The page gets 502 whatever the provider sent; the original status, say 302, survives only in
  // the message.
  return errorAnswer(502, message, "redirect_refused");
}

SubstituteAnswer requestTooLarge() {
  // The figure is worked out from the limit, 64 at present, so the text follows when the constant
  // changes. The division drops any fraction of a megabyte.
  return errorAnswer(413,
                     "the request is larger than " +
                         std::to_string(kMaxProviderRequestBytes / (1024 * 1024)) +
                         " MB and was not sent",
                     "request_too_large");
}

std::string ProviderBaseSource::inForce() const {
  std::ifstream in(keysFile, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions switched off, text that is not JSON gives a discarded value. That is no
    // object, so it falls through to the default just as a missing file does.
    const Json parsed = Json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) {
      const auto it = parsed.find(std::string(kBaseUrlMember));
      // The type is tested before the text is read, because get() throws on a number or null. The
      // URL itself is not checked here: a malformed one is returned as it stands, not replaced by
      // the default.
      if (it != parsed.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  return defaultUrl();
}

std::string ProviderBaseSource::defaultUrl() const {
  return environment.empty() ? fallback : environment;
}

}  // namespace marlune
