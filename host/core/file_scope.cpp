/*
 * Turns a page's path into the resolved path a command acts on, and refuses it when it lies
 * outside the scope. Control runs from the argument reader to resolvePath, which joins,
 * canonicalises and tidies the path, and on to FileScope::allows, which tries the glob patterns
 * that forAppData built. Patterns and paths both pass through rebuildFromComponents, so the two
 * sides are spelled alike. Matching works on code points, so "?" takes a whole character and not
 * one byte of it. Callers must use the returned path, since that is the one that was checked.
 */
#include "file_scope.hpp"

#include <cstdint>
#include <system_error>

#include "dispatcher.hpp"
#include "error.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

constexpr char32_t kSeparator = U'/';

// Code points of a UTF-8 text; a byte that is not part of a valid sequence becomes a
// value above the Unicode range so that it still only matches itself.
std::u32string decodeLenient(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8At(s, i);
    if (step.length > 0) {
      out.push_back(step.codePoint);
      i += step.length;
    } else {
      // Byte 0xFF, for instance, becomes 0x1100FF. Only one byte is skipped, so a valid sequence
      // right after it is still decoded.
      out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// One step of a pattern. `ch` has a meaning for kLiteral only, `negated` and `ranges` for kClass
// only.
struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool classMatches(char32_t c) const {
    bool hit = false;
    for (auto [lo, hi] : ranges) {
      // A reversed range such as "z-a" holds no character, so it never hits.
      if (c >= lo && c <= hi) hit = true;
    }
    return hit != negated;
  }
};

std::vector<Token> parsePattern(const std::u32string& p) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'*') {
      tokens.push_back({Token::kStar});
    } else if (c == U'?') {
      tokens.push_back({Token::kAny});
    } else if (c == U'[') {
      // Find the closing "]"; one right after "[" or "[!" belongs to the class.
      std::size_t j = i + 1;
      bool negated = false;
      if (j < p.size() && p[j] == U'!') negated = true, ++j;
      const std::size_t first = j;
      if (j < p.size() && p[j] == U']') ++j;
      while (j < p.size() && p[j] != U']') ++j;
      if (j >= p.size()) {
        // Without a closing "]" only the "[" itself becomes a literal. Parsing goes on right
        // behind it, so a later "*" is still a wildcard.
        tokens.push_back({Token::kLiteral, c});
        continue;
      }
      Token t{Token::kClass};
      t.negated = negated;
      for (std::size_t k = first; k < j; ++k) {
        // A "-" makes a range only with a character on both sides inside the class: "[a-z]" is one
        // range, while "[a-]" is "a" or "-".
        if (k + 2 < j && p[k + 1] == U'-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
        }
      }
      tokens.push_back(std::move(t));
      // `i` now stands on the "]", and the loop's own step moves past it.
      i = j;
    } else {
      tokens.push_back({Token::kLiteral, c});
    }
  }
  return tokens;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  const std::vector<Token> tokens = parsePattern(decodeLenient(pattern));
  const std::u32string t = decodeLenient(text);
  const std::size_t n = t.size();

  // A wildcard may take t[i] unless it is a separator or a dot that starts a component.
  auto wildcardMay = [&](std::size_t i) {
    if (t[i] == kSeparator) return false;
    if (t[i] == U'.' && (i == 0 || t[i - 1] == kSeparator)) return false;
    return true;
  };

  // can[i]: the tokens seen so far can match exactly t[0..i).
  std::vector<char> can(n + 1, 0), next(n + 1, 0);
  can[0] = 1;
  for (const Token& tok : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t i = 0; i <= n; ++i) {
      if (tok.kind == Token::kStar) {
        // Empty run, or extend a run that already reaches i.
        if (can[i] || (i > 0 && next[i - 1] && wildcardMay(i - 1))) next[i] = 1;
        continue;
      }
      // Every token but the star takes exactly one character, so it needs a reachable position
      // with a character left.
      if (!can[i] || i == n) continue;
      bool ok = false;
      switch (tok.kind) {
        case Token::kLiteral:
          ok = tok.ch == t[i];
          break;
        case Token::kAny:
          ok = wildcardMay(i);
          break;
        case Token::kClass:
          ok = wildcardMay(i) && tok.classMatches(t[i]);
          break;
        case Token::kStar:
          break;
      }
      if (ok) next[i + 1] = 1;
    }
    can.swap(next);
  }
  return can[n] != 0;
}

// "a[1]" becomes "a[[]1[]]". This relies on parsePattern taking a "]" right after "[" as a member
// of the class.
std::string globEscape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

fs::path rebuildFromComponents(const fs::path& p) {
  fs::path out;
  for (const fs::path& part : p) {
    // A trailing separator shows up as an empty last component; appending it would put the
    // separator back.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

FileScope FileScope::forAppData(const fs::path& appDataDir) {
  std::vector<std::string> patterns;
  auto addDir = [&patterns](const fs::path& dir) {
    const std::string d = rebuildFromComponents(dir).string();
    const std::string e = globEscape(d);
    const std::string inside = (!d.empty() && d.back() == '/') ? e + "*" : e + "/*";
    for (const std::string& p : {inside, e}) {
      bool known = false;
      for (const std::string& q : patterns) known = known || q == p;
      if (!known) patterns.push_back(p);
    }
  };
  addDir(appDataDir);
  std::error_code ec;
  // weakly_canonical also works when the last folders do not exist yet, so the scope can be built
  // before the data folder is created.
  const fs::path resolved = fs::weakly_canonical(appDataDir, ec);
  if (!ec) addDir(resolved);
  return FileScope(std::move(patterns));
}

bool FileScope::allows(const fs::path& path) const {
  const std::string text = path.string();
  for (const std::string& p : patterns_) {
    if (globMatch(p, text)) return true;
  }
  return false;
}

// The scope check comes last, on the final spelling of the path; checking before links are
// resolved would judge a different place than the one reached.
fs::path resolvePath(std::string_view path, const std::optional<std::string>& baseDir,
                     const FileScope& scope, const fs::path& appDataDir) {
  // The system calls would stop at a NUL and act on a different path than the one checked.
  if (path.find('\0') != std::string_view::npos) {
    throw HostError("invalid path: it contains a NUL character");
  }
  std::optional<fs::path> base;
  if (baseDir) {
    if (*baseDir != "AppData") {
      throw HostError("unsupported base directory `" + *baseDir +
                      "`: the only one available is \"AppData\"");
    }
    base = appDataDir;
  }

  const fs::path given{std::string(path)};
  fs::path joined;
  if (given.is_absolute()) {
    joined = given;
  } else if (base) {
    // Joining an empty path would only add a trailing separator to the base.
    joined = path.empty() ? *base : *base / given;
  } else {
    throw HostError("path `" + std::string(path) +
                    "` must be absolute when no base directory is given");
  }

  std::error_code ec;
  if (fs::exists(joined, ec)) {
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) throw HostError("failed to resolve " + joined.string() + ": " + ec.message());
    joined = std::move(canonical);
  }
  // A ".." left in a path that does not exist is kept here. The wildcards cannot take it, as they
  // refuse a dot that starts a component.
  const fs::path resolved = rebuildFromComponents(joined);
  if (!scope.allows(resolved)) {
    throw HostError("path not allowed on the configured scope: " + resolved.string());
  }
  return resolved;
}

fs::path resolvePath(const Json& args, const FileScope& scope, const fs::path& appDataDir) {
  const std::string path = stringArg(args, "path");
  std::optional<std::string> baseDir;
  auto it = args.find("baseDir");
  if (it != args.end() && !it->is_null()) {
    if (!it->is_string()) throw HostError("argument `baseDir` must be a string");
    baseDir = it->get<std::string>();
  }
  return resolvePath(path, baseDir, scope, appDataDir);
}

}  // namespace marlune
