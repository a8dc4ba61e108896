#pragma once
// Rules for forwarding the pages' provider requests: which base URL is in force, which
// addresses a request may go to (only below that base: never an open proxy), and which
// headers cross in each direction. The HTTP exchange itself lives in platform/gtk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlune {

// The pages reach the provider at this path of our own origin: "<path>/chat/completions"
// goes to "<base>/chat/completions".
inline constexpr std::string_view kProviderPath = "/_provider";

// Set on an answer that has no body at all (204, 304, a declared length of 0), so that the
// page can tell it from an empty one: a fetch from the web view always has a body stream.
inline constexpr std::string_view kNoBodyHeader = "x-marlune-no-body";

// A request body the pages send on may be this large: a message with several images fits
// easily. A larger one is answered with kRequestTooLarge, and reading it stops there.
inline constexpr std::size_t kMaxProviderRequestBytes = 64u * 1024u * 1024u;

// The host reads a reply from the provider no further ahead of what the page has taken
// from it than this; the page reports what it took (see kStreamHeader), so memory stays
// bounded however much the provider sends and however slowly the page reads.
inline constexpr std::size_t kProviderReplyWindowBytes = 4u * 1024u * 1024u;

// Names a streamed reply on its answer, for the page's reports of how much it has taken.
inline constexpr std::string_view kStreamHeader = "x-marlune-stream";

// The member of keys.json that holds the provider base URL ("" or absent: not set).
inline constexpr std::string_view kBaseUrlMember = "baseUrl";

struct ProviderBase {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  int port = 0;        // explicit or the scheme's default
  std::string path;    // "" or "/v1": no trailing slash

  // The base as an address, for requests and messages.
  std::string url() const;
};

// Parses an http(s) base URL. Refuses, with a readable HostError: other schemes, a missing
// host, user information (a password in a URL would end up in messages), a query or a
// fragment, a bad port, and path segments that are dot segments or percent-encoded.
ProviderBase parseProviderBase(std::string_view url);

// The provider address for a page request to kProviderPath + `suffix`, or nullopt when it
// is not ours to forward: the suffix must be "/" followed by non-empty segments of
// unreserved characters (letters, digits, "-", ".", "_", "~"), none of them "." or "..",
// and there must be no query. So every forwarded address lies below the base.
std::optional<std::string> forwardUrl(const ProviderBase& base, std::string_view suffix,
                                      std::string_view query);

// Methods the pages may forward.
bool forwardableMethod(std::string_view method);

// Request headers the page may send on to the provider (case-insensitive): the ones the
// completion client sets. The rest (cookies, the web view's origin, referrer and agent)
// stay here.
bool forwardRequestHeader(std::string_view name);

// Response headers handed back to the page unchanged: all but the ones that describe this
// one connection or its framing, cookies, cross-origin grants and our own marker.
bool returnResponseHeader(std::string_view name);

// Whether an answer has no body: statuses that never carry one, a HEAD request, or a
// declared length of 0.
bool answerHasNoBody(int status, std::string_view method, std::optional<long long> contentLength);

// An answer the host makes up in place of the provider's. Its body is a provider-style
// JSON error, so the page's client words it like any other failure, and it carries
// "x-should-retry: false": sending the same request again would end the same way.
struct SubstituteAnswer {
  int status = 0;
  std::string body;
};

// For a redirect (3xx with a Location or not): no redirect is followed, since the next hop
// could be any host, port or path. 502, "the provider redirected to <address> …".
SubstituteAnswer redirectRefusal(int status, std::string_view location);

// For a request body larger than kMaxProviderRequestBytes: 413.
SubstituteAnswer requestTooLarge();

// Where the provider base URL comes from. keys.json is the pages' file: the settings page
// writes it whole, "baseUrl" among its members. The host owns reading that member, anew for
// every provider request, because only the host decides where the pages' traffic may go; it
// reads nothing else of the file.
struct ProviderBaseSource {
  std::filesystem::path keysFile;  // keys.json
  std::string environment;         // OPENAI_BASE_URL as the program was started ("": unset)
  std::string fallback;            // the built-in default

  // keys.json's "baseUrl" when it is non-empty text, else defaultUrl(). A missing or
  // unreadable keys.json counts as not set: the settings page reports a broken file itself.
  std::string inForce() const;
  // What an empty "baseUrl" stands for: the environment's value when set, else the default.
  std::string defaultUrl() const;
};

}  // namespace marlune
