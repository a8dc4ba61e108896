#include "app_commands.hpp"

#include "error.hpp"
#include "host_config.hpp"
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

std::string labelArg(const Json& args) {
  std::string label = stringArg(args, "label");
  if (label != config::kWindowLabel) throw HostError("window not found: " + label);
  return label;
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

void registerAppCommands(Dispatcher& d, AppServices& services) {
  AppServices* s = &services;

  d.add("showWindow", [s](const Json& args) -> Json {
    s->window.show(labelArg(args));
    return nullptr;
  });
  d.add("focusWindow", [s](const Json& args) -> Json {
    s->window.focus(labelArg(args));
    return nullptr;
  });
  d.add("appVersion", [](const Json&) -> Json { return std::string(config::kVersion); });
  d.add("writeClipboardText", [s](const Json& args) -> Json {
    s->clipboard.writeText(stringArg(args, "text"));
    return nullptr;
  });
  d.add("openLink", [s](const Json& args) -> Json {
    const std::string url = stringArg(args, "url");
    if (!linkMatchesPattern(url)) {
      throw HostError(
          "Scoped command argument at position 0 was found, but failed regex validation " +
          std::string(config::kLinkPattern));
    }
    s->opener.openUri(url);
    return nullptr;
  });
  // The key itself never goes to a log or a stream: it only travels in the reply.
  d.add("loadApiKey", [s](const Json&) -> Json { return s->credentials.loadApiKey(); });
  d.add("storeApiKey", [s](const Json& args) -> Json {
    s->credentials.storeApiKey(stringArg(args, "key"));
    return nullptr;
  });
  d.add("providerBaseUrl", [s](const Json&) -> Json { return s->providerBaseUrl(); });
}

}  // namespace marlune
