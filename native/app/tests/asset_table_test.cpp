/*
 * Builds an AssetTable from a handful of Brotli-compressed sample files and checks how serve_asset
 * turns request URIs into table keys, bodies and headers. The fixture keeps the compressed bytes
 * alive in storage_ while the table holds views into them. It keeps the plain bytes in plain_, so
 * each response body can be compared against them. Separate tests cover request_path decoding,
 * candidate_keys, the 500 answer when there is no start document or it does not decompress, and
 * content_type_for.
 */
#include "app/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "app/content_type.hpp"

namespace zelquin::app {
namespace {

// A small build output shaped like the real one, compressed as the build packs it.
class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<std::string, std::string> files[] = {
        {"/index.html", "<!doctype html>\n<html><head><title>Zelquin</title></head><body></body></html>"},
        {"/assets/index-BPzBBsAs.js", "import{a}from'./x.js';"},
        {"/assets/index-vrM_v01_.css", "body{margin:0}"},
        {"/imcore.wasm", std::string("\0asm\1\0\0\0", 8)},
        {"/imcore.wasm.version", "v1\nrev\nfp\nsettings\n"},
        {"/assets/zelquin-logo-CiuadVsP.jpg", "\xFF\xD8\xFF\xE0jpeg"},
        {"/favicon.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/docs/index.html", "<html><p>docs</p></html>"},
        {"/about.html", "<html>about</html>"},
    };
    // std::less<> makes the comparator transparent, so the table can be searched with a
    // string_view key without building a std::string.
    std::map<std::string, std::string_view, std::less<>> table;
    for (const auto& [key, bytes] : files) {
      // BrotliEncoderMaxCompressedSize gives the worst-case output size; the extra 64 bytes are
      // only slack, and the string is trimmed to the real size after compressing.
      std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
      size_t size = packed.size();
      ASSERT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<uint8_t*>(packed.data())));
      packed.resize(size);
      // A deque keeps references to earlier elements valid when it grows, so the string_views
      // already placed in the table keep pointing at live bytes; a vector could move them on
      // reallocation.
      storage_.push_back(std::move(packed));
      table.emplace(key, storage_.back());
      plain_[key] = bytes;
    }
    table_ = AssetTable(std::move(table));
  }

  // Declared before table_, so it is destroyed after the table that views it.
  std::deque<std::string> storage_;
  std::map<std::string, std::string> plain_;
  AssetTable table_;
};

TEST_F(Assets, RequestsMapToAssetsAndTypes) {
  struct Case {
    std::string uri;
    std::string key;
    std::string type;
  };
  const std::string o(kAppOrigin);
  // Query strings, fragments, a trailing slash and an encoded slash are stripped or decoded before
  // lookup. An extensionless path falls back to the same name with .html or to its folder's
  // index.html, and anything else ends up at /index.html.
  const Case cases[] = {
      {o + "/imcore.wasm?v=0.2.26", "/imcore.wasm", "application/wasm"},
      {o + "/", "/index.html", "text/html"},
      {o, "/index.html", "text/html"},
      {o + "/chat", "/index.html", "text/html"},
      {o + "/assets/index-vrM_v01_.css/", "/assets/index-vrM_v01_.css", "text/css"},
      {o + "/assets/index-BPzBBsAs.js#top", "/assets/index-BPzBBsAs.js", "text/javascript"},
      {o + "/imcore.wasm.version", "/imcore.wasm.version", "text/html"},
      {o + "/assets%2Findex-vrM_v01_.css", "/assets/index-vrM_v01_.css", "text/css"},
      {o + "/assets/zelquin-logo-CiuadVsP.jpg", "/assets/zelquin-logo-CiuadVsP.jpg", "image/jpeg"},
      // An SVG is typed by its name even though its bytes start like XML.
      {o + "/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {o + "/about", "/about.html", "text/html"},
      {o + "/docs", "/docs/index.html", "text/html"},
      // Another origin, or a path that climbs, still gets only what the table holds.
      {"https://elsewhere.example/imcore.wasm", "/index.html", "text/html"},
      {o + "/../../etc/passwd", "/index.html", "text/html"},
  };
  // Each answer must be 200 with the decompressed bytes and exactly these two headers in this
  // order, the allowed origin being the app origin itself.
  for (const auto& c : cases) {
    const auto response = serve_asset(table_, c.uri);
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_EQ(response.body, plain_[c.key]) << c.uri;
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", c.type},
                                                                      {"Access-Control-Allow-Origin", o}};
    EXPECT_EQ(response.headers, headers) << c.uri;
  }
}

TEST_F(Assets, PathDecoding) {
  const std::string o(kAppOrigin);
  // The trailing slash is dropped after decoding, and an escape that is not two hex digits stays
  // as written.
  EXPECT_EQ(request_path(o + "/a%20b/"), "/a b");
  EXPECT_EQ(request_path(o + "/%E4%B8%AD"), "/\xE4\xB8\xAD");
  EXPECT_EQ(request_path(o + "/%FFx"), "/\xEF\xBF\xBDx");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(request_path(o + "/%zz"), "/%zz");
  // A URI outside the app origin yields an empty path.
  EXPECT_EQ(request_path("zelquin://other/x"), "");
  // The empty path still yields four candidates, with /index.html both first and last.
  EXPECT_EQ(candidate_keys(""), (std::vector<std::string>{"/index.html", "/index.html.html",
                                                          "/index.html/index.html", "/index.html"}));
}

// An empty table has no start document, so even the root request answers 500 rather than a
// fallback body.
TEST(AssetTableTest, NoStartDocumentAnswers500) {
  const auto response = serve_asset(AssetTable{}, std::string(kAppOrigin) + "/");
  EXPECT_EQ(response.status, 500);
  // A corrupt entry is not served either.
  const auto corrupt = serve_asset(
      AssetTable(std::map<std::string, std::string_view, std::less<>>{{"/index.html", "not brotli at all"}}),
      std::string(kAppOrigin));
  EXPECT_EQ(corrupt.status, 500);
}

// Leading bytes are checked first, after whitespace or a byte-order mark, and the extension is
// only the fallback. Unknown or missing extensions give text/html, and .svg keeps its own type
// even when the bytes look like HTML.
TEST(ContentType, SniffingThenExtension) {
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"/x.js", "\x89PNG\r\n\x1A\nrest"}, "image/png"},  // the magic number wins over the name
      {{"/x.js", "  \n<!DOCTYPE HTML>"}, "text/html"},
      {{"/x.txt", "\xEF\xBB\xBF<html>"}, "text/html"},
      {{"/x.js", "<header>"}, "text/javascript"},  // not an HTML opening tag
      {{"/x.css", "body{}"}, "text/css"},
      {{"/x.styl", ""}, "text/css"},
      {{"/x.mjs", ""}, "text/javascript"},
      {{"/x.json", "{}"}, "application/json"},
      {{"/x.jsonld", "{}"}, "application/ld+json"},
      {{"/x.csv", "a,b"}, "text/csv"},
      {{"/x.ico", "xx"}, "image/vnd.microsoft.icon"},
      {{"/x.bin", "xx"}, "application/octet-stream"},
      {{"/x.rtf", "xx"}, "application/rtf"},
      {{"/x.txt", "plain"}, "text/plain"},
      {{"/x.mp4", "xx"}, "video/mp4"},
      {{"/x.woff2", "wOF2...."}, "font/woff2"},
      {{"/x.unknown", "xx"}, "text/html"},
      {{"/noextension", "xx"}, "text/html"},
      {{"/x.svg", "<html>"}, "image/svg+xml"},
  };
  for (const auto& [input, type] : cases) {
    EXPECT_EQ(content_type_for(input.first, input.second), type) << input.first << " " << input.second;
  }
}

}  // namespace
}  // namespace zelquin::app
