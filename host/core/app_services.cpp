#include "app_services.hpp"

#include "percent.hpp"
#include "utf8.hpp"

namespace marlune {
namespace {

// Decodes one code point at s[i] and advances i; a malformed byte counts as U+FFFD.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const Utf8Step step = decodeUtf8At(s, i);
  if (step.length == 0) {
    ++i;
    return 0xFFFD;
  }
  i += step.length;
  return step.codePoint;
}

// "\w": ASCII letters, digits and "_"; outside ASCII, letters, marks and digits. Without a
// Unicode database at hand, everything non-ASCII counts except the blocks of spaces,
// punctuation and symbols a link could plausibly contain.
bool isWordChar(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
  }
  if (c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA;  // controls, NBSP, symbols
  if (c == 0xD7 || c == 0xF7) return false;                   // × ÷
  if (c >= 0x2000 && c <= 0x206F) {                           // spaces, punctuation
    return c == 0x200C || c == 0x200D || c == 0x203F || c == 0x2040 || c == 0x2054;
  }
  if (c >= 0x3000 && c <= 0x3003) return false;  // ideographic space and punctuation
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF)) return false;  // BOM, specials, U+FFFD
  return true;
}

}  // namespace

bool linkMatchesPattern(std::string_view link) {
  std::size_t i = 0;
  bool matchedScheme = false;
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (link.substr(0, scheme.size()) == scheme) {
      i = scheme.size();
      matchedScheme = true;
      break;
    }
  }
  if (!matchedScheme || i >= link.size()) return false;
  // \w+ then .+ : one word character, then at least one more character that is not a
  // line feed (a further word character qualifies as well).
  if (!isWordChar(nextCodePoint(link, i))) return false;
  if (i >= link.size()) return false;
  return nextCodePoint(link, i) != U'\n';
}

namespace {

// A field name percent-decoded and in lower case, as a mail program would compare it.
std::string fieldName(std::string_view raw) {
  std::string out = percentDecode(raw);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::string linkToOpen(std::string_view link) {
  constexpr std::string_view kMailto = "mailto:";
  if (link.size() < kMailto.size() || fieldName(link.substr(0, kMailto.size())) != kMailto) {
    return std::string(link);
  }
  std::string_view rest = link.substr(0, link.find('#'));
  const std::size_t q = rest.find('?');
  std::string out(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  char sep = '?';
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    const std::string name = fieldName(field.substr(0, field.find('=')));
    if (name == "to" || name == "cc" || name == "bcc" || name == "subject" || name == "body") {
      out += sep;
      out += field;
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace marlune
