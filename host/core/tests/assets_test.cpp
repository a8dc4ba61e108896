/*
 * Tests the path from a requested address to a served body: normalising the address, finding the
 * asset, picking a content type and decompressing the Brotli data. The helpers compress plain text
 * at run time and lay it out as an embedded-asset table, so the server under test reads memory
 * owned by the test. Pure functions are checked first from tables of cases, then the server with
 * its fallbacks and diagnostics, and last the failures.
 */
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace marlune;
using namespace std::string_literals;

namespace {

// The buffer starts at the encoder's upper bound plus some spare room. The size variable goes in
// as the capacity and comes back as the real compressed length, which the final resize trims to;
// without that, trailing zero bytes would count as part of the asset.
std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A small embedded-asset table like the generated one, built from plain contents.
class AssetTable {
 public:
  // The strings are stored before the table entry is made, because the entry keeps raw pointers
  // into the stored copies. Pointing at the parameter's strings instead would leave the table
  // dangling once the constructor returns.
  explicit AssetTable(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [path, body] : files) {
      paths_.push_back(path);
      blobs_.push_back(brotli(body));
      table_.push_back({paths_.back().c_str(),
                        reinterpret_cast<const unsigned char*>(blobs_.back().data()),
                        blobs_.back().size()});
    }
  }
  // The span is only a view, so the AssetTable must outlive any server still reading through it.
  std::span<const EmbeddedAsset> span() const { return table_; }

 private:
  // Appending to a deque leaves the existing elements where they are. A vector could move them as
  // it grows, and a short string that keeps its text inside the object would then change address
  // under the table's pointers.
  std::deque<std::string> paths_, blobs_;  // stable addresses
  // This vector may reallocate freely while it is being filled, since its entries hold only
  // pointers and a length.
  std::vector<EmbeddedAsset> table_;
};

const std::string kShell = "<!doctype html><html><body><div id=app></div></body></html>";
// The s suffix keeps the zero bytes. This literal gives 16 bytes; converted from a plain char
// pointer it would end at the first zero, after 8.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string kWebp = "RIFF\x24\0\0\0WEBPVP8 "s;
// Starts with a zero byte, so without the s suffix it would be an empty string.
const std::string kIco = "\0\0\x01\0\x01\0\x10\x10\0\0"s;

// The table is returned as a temporary and so built directly in the caller's variable. A
// member-wise copy would carry over pointers into the source object's strings.
AssetTable pages() {
  return AssetTable({
      {"/index.html", kShell},
      {"/settings/index.html", kShell + "<!-- settings -->"},
      {"/about.html", "<p>about</p>"},
      {"/_app/immutable/entry/start.js", "export const x = 1;"},
      {"/_app/version.json", R"({"version":"1"})"},
      {"/avatars/256-3.webp", kWebp},
      {"/favicon.ico", kIco},
  });
}

}  // namespace

TEST(Assets, NormalisePath) {
  struct Case {
    std::string uri;
    std::string path;
  };
  // The query and fragment go first, then escapes are decoded. Escapes must become raw bytes
  // before UTF-8 is checked: %E2%82%AC is one valid character only when its three bytes are looked
  // at together.
  const Case cases[] = {
      {"marlune://localhost", "index.html"},
      {"marlune://localhost/", "index.html"},
      {"marlune://localhost/?x=1", "index.html"},
      {"marlune://localhost#top", "index.html"},
      {"marlune://localhost/settings", "settings"},
      {"marlune://localhost/settings/", "settings"},
      {"marlune://localhost/settings//", "settings/"},  // only one "/" is dropped
      {"marlune://localhost/settings?tab=1#k", "settings"},
      {"marlune://localhost/avatars/256-3.webp", "avatars/256-3.webp"},
      {"/avatars/256-3.webp", "avatars/256-3.webp"},
      {"marlune://localhost/a%20b.html", "a b.html"},
      {"marlune://localhost/%E2%82%AC", "\xE2\x82\xAC"},
      {"marlune://localhost/x%FFy", "x\xEF\xBF\xBDy"},  // bad UTF-8 -> U+FFFD
      {"marlune://localhost/%E2%82", "\xEF\xBF\xBD"},   // cut sequence -> one U+FFFD
      {"marlune://localhost/%zz%4", "%zz%4"},           // not an escape: left alone
      {"marlune://localhost/a%3Fb", "a?b"},             // decoded after the query cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normaliseAssetPath(c.uri), c.path) << c.uri;
  }
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  // The last extension means the last one of the file name: "chunk.min.mjs" counts as mjs, while
  // the dot in "dir.d/README" belongs to a directory and gives no extension.
  const Case cases[] = {
      // By leading bytes first...
      {"avatars/256-3.webp", kWebp, "image/webp"},
      {"image.dat", kPng, "image/png"},
      {"photo.jpg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"a.gif", "GIF89a....", "image/gif"},
      {"favicon.ico", kIco, "image/vnd.microsoft.icon"},
      {"doc.pdf", "%PDF-1.7", "application/pdf"},
      {"f.woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"m.wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"a.gz", "\x1F\x8B\x08\0"s, "application/gzip"},
      {"a.zip", "PK\x03\x04...."s, "application/zip"},
      // ...except for ".svg", which goes by name whatever it holds.
      {"icon.svg", kPng, "image/svg+xml"},
      {"icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      // Then by the last extension.
      {"style.css", "body{}", "text/css"},
      {"a.less", "x", "text/css"},
      {"a.sass", "x", "text/css"},
      {"a.styl", "x", "text/css"},
      {"data.csv", "a,b", "text/csv"},
      {"index.html", kShell, "text/html"},
      {"settings/index.html", kShell, "text/html"},
      {"x.ico", "not an icon", "image/vnd.microsoft.icon"},
      {"_app/start.js", "export {}", "text/javascript"},
      {"chunk.min.mjs", "export {}", "text/javascript"},
      {"_app/version.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"clip.mp4", "x", "video/mp4"},
      {"a.rtf", "{\\rtf1}", "application/rtf"},
      {"robots.txt", "User-agent: *", "text/plain"},
      {"blob.bin", "x", "application/octet-stream"},
      {"page.xyz", "x", "text/html"},                  // any other extension
      {"avatars/unknown.webp", "x", "text/html"},      // a WebP that does not look like one
      {"LICENSE", "MIT", "application/octet-stream"},  // no extension at all
      {"dir.d/README", "x", "application/octet-stream"},
      {"BMP.txt", "BM is not a bitmap header", "text/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contentTypeFor(c.path, c.bytes), c.type) << c.path;
  }
}

TEST(Assets, ServesAndFallsBack) {
  const AssetTable table = pages();
  std::ostringstream diag;
  AssetServer server(table.span(), diag);

  struct Case {
    const char* uri;
    const char* servedPath;  // nullptr: no answer
    const char* type;
    std::string diagnostic;
  };
  // The lookup order is the exact path, the path plus ".html", the path plus "/index.html", then
  // the shell "index.html". The diagnostic names only the first fallback tried, so "settings"
  // reports settings.html although settings/index.html is what gets served. An exact hit writes
  // nothing.
  const Case cases[] = {
      {"marlune://localhost/", "index.html", "text/html", ""},
      {"marlune://localhost/_app/immutable/entry/start.js", "_app/immutable/entry/start.js",
       "text/javascript", ""},
      {"marlune://localhost/_app/version.json?t=1", "_app/version.json", "application/json", ""},
      {"marlune://localhost/avatars/256-3.webp", "avatars/256-3.webp", "image/webp", ""},
      {"marlune://localhost/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon", ""},
      {"marlune://localhost/about", "about.html", "text/html",
       "Asset `about` not found; fallback to about.html\n"},
      {"marlune://localhost/settings", "settings/index.html", "text/html",
       "Asset `settings` not found; fallback to settings.html\n"},
      {"marlune://localhost/settings/", "settings/index.html", "text/html",
       "Asset `settings` not found; fallback to settings.html\n"},
      {"marlune://localhost/assistants/1234/edit", "index.html", "text/html",
       "Asset `assistants/1234/edit` not found; fallback to assistants/1234/edit.html\n"},
  };
  for (const Case& c : cases) {
    // Empties the stream, so each row is compared with its own message and not with those of
    // earlier rows.
    diag.str("");
    const std::optional<ServedAsset> a = server.serve(c.uri);
    // An ASSERT, because the checks below dereference the result and must not run on an empty
    // optional.
    ASSERT_TRUE(a.has_value()) << c.uri;
    EXPECT_EQ(a->path, c.servedPath) << c.uri;
    EXPECT_EQ(a->contentType, c.type) << c.uri;
    EXPECT_EQ(diag.str(), c.diagnostic) << c.uri;
  }

  // The body is the decompressed original.
  EXPECT_EQ(server.serve("marlune://localhost/settings")->body, kShell + "<!-- settings -->");
  // A bare path works as well as a full address, and the body keeps the zero bytes inside the WebP
  // header.
  EXPECT_EQ(server.serve("/avatars/256-3.webp")->body, kWebp);
}

TEST(Assets, NoAnswerWithoutShellAndCorruptDataFails) {
  // With no index.html in the table, even the last fallback finds nothing. The request for "/" has
  // already become "index.html", which explains the doubled extension in the message.
  const AssetTable table(std::vector<std::pair<std::string, std::string>>{{"/app.js", "x"}});
  std::ostringstream diag;
  AssetServer server(table.span(), diag);
  EXPECT_FALSE(server.serve("marlune://localhost/").has_value());
  EXPECT_EQ(diag.str(), "Asset `index.html` not found; fallback to index.html.html\n");

  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  EXPECT_THROW(brotliDecompress(garbage, sizeof garbage), std::runtime_error);
  // 200000 equal bytes compress to very little, so the round trip below needs an output far larger
  // than its input. Half of the same stream must throw instead of returning the part decoded so
  // far.
  const std::string good = brotli(std::string(200000, 'a'));
  EXPECT_THROW(
      brotliDecompress(reinterpret_cast<const unsigned char*>(good.data()), good.size() / 2),
      std::runtime_error);
  EXPECT_EQ(brotliDecompress(reinterpret_cast<const unsigned char*>(good.data()), good.size()),
            std::string(200000, 'a'));
}
