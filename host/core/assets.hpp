#pragma once
// Serving the embedded pages: path normalisation, the fallback chain and content types.
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marlune {

struct EmbeddedAsset {
  const char* path;           // with a leading "/", e.g. "/index.html"
  const unsigned char* data;  // brotli-compressed bytes
  std::size_t size;
};

// The table linked into the program (generated at build time from the built pages).
std::span<const EmbeddedAsset> embeddedAssets();

struct ServedAsset {
  std::string path;         // the asset that answered, without leading "/"
  std::string body;         // decompressed bytes
  std::string contentType;  // e.g. "text/javascript"
};

class AssetServer {
 public:
  // `diagnostics` receives the fallback lines (standard error in the program).
  AssetServer(std::span<const EmbeddedAsset> table, std::ostream& diagnostics);

  // Answers a request for `uri` ("marlune://localhost/settings?x#y" or just a path).
  // No value when neither the path nor any fallback exists.
  std::optional<ServedAsset> serve(std::string_view uri) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  std::span<const EmbeddedAsset> table_;
  std::ostream& diag_;
};

// The request path as looked up: query/fragment and origin cut, one trailing "/"
// dropped, percent-decoded (bad UTF-8 -> U+FFFD), "" -> "index.html", leading "/" dropped.
std::string normaliseAssetPath(std::string_view uri);

// Content type by leading bytes (unless ".svg"), then by the last extension.
std::string contentTypeFor(std::string_view path, std::string_view bytes);

// Decompresses one brotli buffer; throws std::runtime_error on corrupt data.
std::string brotliDecompress(const unsigned char* data, std::size_t size);

}  // namespace marlune
