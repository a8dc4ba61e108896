/*
 * Answers page requests from a table of brotli-compressed files held in memory. A request address
 * is reduced to a bare path and looked up; failing that, a short list of fallback names is tried.
 * The entry found is decompressed, and its content type is then judged from the plain bytes and
 * the name that matched. Nothing is cached, so a repeated request does the whole work again.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "host_config.hpp"
#include "log_text.hpp"
#include "percent.hpp"
#include "utf8.hpp"

namespace marlune {
namespace {

// Well-formed UTF-8 passes unchanged; each maximal ill-formed subsequence becomes one
// U+FFFD (the Unicode recommended practice).
std::string utf8Lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  // Each turn must move i on, by length for a good sequence or by skip for a bad one; if both were
  // zero, the loop would not end.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8At(s, i);
    if (step.length > 0) {
      out.append(s.substr(i, step.length));
      i += step.length;
    } else {
      out += kReplacement;
      i += step.skip;
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Recognises common binary formats by their signature; "" when none fits.
std::string sniff(std::string_view b) {
  // The length test comes first, so a buffer shorter than the signature just fails to match. The
  // sv suffix on the patterns keeps their embedded zero bytes, where a plain C string would be cut
  // off.
  auto at = [&b](std::size_t off, std::string_view magic) {
    return b.size() >= off + magic.size() && b.compare(off, magic.size(), magic) == 0;
  };
  using namespace std::string_view_literals;
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (at(0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return "image/gif";
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return "image/webp";
  if (at(0, "RIFF"sv) && at(8, "WAVE"sv)) return "audio/wav";
  // "BM" alone would catch text; the reserved header fields of a bitmap are zero.
  if (at(0, "BM"sv) && at(6, "\0\0\0\0"sv) && b.size() >= 26) return "image/bmp";
  if (at(0, "\0\0\x01\0"sv) && b.size() >= 6 && (b[4] != 0 || b[5] != 0)) {
    return "image/vnd.microsoft.icon";  // the same type the extension table gives
  }
  if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return "image/tiff";
  if (at(4, "ftyp"sv)) {
    if (at(8, "avif"sv) || at(8, "avis"sv)) return "image/avif";
    return "video/mp4";
  }
  if (at(0, "%PDF-"sv)) return "application/pdf";
  if (at(0, "wOFF"sv)) return "font/woff";
  if (at(0, "wOF2"sv)) return "font/woff2";
  if (at(0, "OTTO"sv)) return "font/otf";
  if (at(0, "\0\x01\0\0\0"sv)) return "font/ttf";
  if (at(0, "\0asm"sv)) return "application/wasm";
  if (at(0, "\x1F\x8B\x08"sv)) return "application/gzip";
  if (at(0, "PK\x03\x04"sv)) return "application/zip";
  if (at(0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (at(0, "OggS"sv)) return "application/ogg";
  return "";
}

std::string byExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name's leading dot (".well-known") starts no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  // An extension not listed above, even the empty one of "page.", counts as a page. The
  // comparisons are case-sensitive, so "a.CSS" ends here too.
  return "text/html";
}

}  // namespace

std::string normaliseAssetPath(std::string_view uri) {
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  const std::string_view origin = config::kOrigin;
  if (startsWith(path, origin) && (path.size() == origin.size() || path[origin.size()] == '/')) {
    path.remove_prefix(origin.size());
  }
  // This happens before decoding, so only a literal slash is dropped: "docs/" gives "docs", while
  // "docs%2F" keeps its slash.
  if (endsWith(path, "/")) path.remove_suffix(1);
  std::string decoded = utf8Lossy(percentDecode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// The signature outranks the name: PNG bytes stored as "logo.txt" give image/png, while a script
// in "app.js" goes by its extension.
std::string contentTypeFor(std::string_view path, std::string_view bytes) {
  if (!endsWith(path, ".svg")) {
    std::string sniffed = sniff(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return byExtension(path);
}

std::string brotliDecompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw std::runtime_error("brotli: out of memory");
  std::string out;
  const uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult r;
  // The whole input is offered at once, and each pass hands out at most 64 KiB. A 150000-byte page
  // arrives as 65536, 65536 and 18928 bytes.
  do {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  // The error code must be read before the instance is destroyed; the text it maps to is static
  // and still valid for the throw.
  const char* why = r == BROTLI_DECODER_RESULT_ERROR
                        ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))
                        : (r == BROTLI_DECODER_RESULT_SUCCESS ? "trailing data" : "truncated data");
  BrotliDecoderDestroyInstance(st);
  if (!ok) throw std::runtime_error(std::string("corrupt compressed asset: ") + why);
  return out;
}

// Keeps a view of the table and a reference to the stream, not copies, so both must outlive the
// server.
AssetServer::AssetServer(std::span<const EmbeddedAsset> table, std::ostream& diagnostics)
    : table_(table), diag_(diagnostics) {}

const EmbeddedAsset* AssetServer::find(std::string_view path) const {
  for (const EmbeddedAsset& a : table_) {
    const std::string_view key = a.path;
    // Keys carry a leading slash and paths do not: "a.js" matches "/a.js". The size test also
    // rules out an empty key before front() is read.
    if (key.size() == path.size() + 1 && key.front() == '/' && key.substr(1) == path) return &a;
  }
  return nullptr;
}

std::optional<ServedAsset> AssetServer::serve(std::string_view uri) const {
  std::string path = normaliseAssetPath(uri);
  const EmbeddedAsset* asset = find(path);
  if (!asset) {
    // The path comes percent-decoded from a page's request: escaped, it cannot forge lines.
    const std::string shown = escapeForLog(path);
    diag_ << "Asset `" << shown << "` not found; fallback to " << shown << ".html" << '\n';
    diag_.flush();
    // For "settings" the order is settings.html, settings/index.html, index.html, so an unknown
    // address still gets the main page if the table has one. Each candidate is a copy, because
    // list elements are const and cannot be moved from.
    for (std::string candidate :
         {path + ".html", path + "/index.html", std::string("index.html")}) {
      if ((asset = find(candidate))) {
        path = std::move(candidate);
        break;
      }
    }
    if (!asset) return std::nullopt;
  }
  ServedAsset served;
  // The order matters: the type is judged on decompressed bytes, and path is moved away only after
  // its last use. Corrupt data leaves as an exception, not as an empty result.
  served.body = brotliDecompress(asset->data, asset->size);
  served.contentType = contentTypeFor(path, served.body);
  served.path = std::move(path);
  return served;
}

}  // namespace marlune
