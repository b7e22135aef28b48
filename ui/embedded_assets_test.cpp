/*
 * Checks the embedded tables against files read from disk: each page and icon must be found by its
 * exact path, carry its MIME type and decompress to that file's bytes. Near-miss paths must find
 * nothing, and decompress must refuse a size off by one either way or a truncated stream. Icons
 * are also checked as RGBA PNGs of their named size.
 */
#include "ui/embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace bv::ui {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unopenable file is reported without stopping the test, and its empty result fails the later
  // checks.
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryPageAssetIsServedWithItsTypeAndExactBytes) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/status.mjs", "text/javascript; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/dev.html", "text/html; charset=utf-8"},
      {"/dev.mjs", "text/javascript; charset=utf-8"},
      {"/dev.css", "text/css; charset=utf-8"},
      {"/assets/Manrope-Regular.woff2", "font/woff2"},
      {"/assets/Manrope-Bold.woff2", "font/woff2"},
      {"/assets/Sora-Bold.woff2", "font/woff2"},
      {"/assets/brivano-vesk-wordmark.svg", "image/svg+xml"},
  };
  // Counting the table catches an asset added without a case here.
  EXPECT_EQ(page_assets().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedAsset* asset = find_page_asset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mime_type, c.mime);
    const Result<std::string> bytes = decompress(*asset);
    ASSERT_TRUE(bytes) << bytes.error().text;
    const std::string expected = read_file(std::string(BV_UI_SITE_DIR) + c.path);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(asset->size, expected.size());
  }
}

TEST(EmbeddedAssets, StatusScriptCarriesTheCompiledInOrigins) {
  const Result<std::string> script = decompress(*find_page_asset("/status.mjs"));
  ASSERT_TRUE(script);
  // Any '@' left in the script counts as a placeholder that was never substituted.
  EXPECT_EQ(script->find('@'), std::string::npos) << "an unreplaced placeholder";
  EXPECT_NE(script->find("url: 'http"), std::string::npos);
}

TEST(EmbeddedAssets, LookupIsExact) {
  // Near misses: empty, root, no leading slash, wrong case, query, trailing slash, directory,
  // parent step, and an icon path.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html?x=1", "/index.html/",
                           "/assets/", "/../index.html", "/32x32.png"}) {
    EXPECT_EQ(find_page_asset(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, IconsArePngImagesOfTheirNamedSizeAndOneDrawing) {
  struct Case {
    const char* path;
    unsigned pixels;
  };
  const Case cases[] = {{"/16x16.png", 16},    {"/32x32.png", 32},       {"/64x64.png", 64},
                        {"/128x128.png", 128}, {"/128x128@2x.png", 256}, {"/256x256.png", 256}};
  EXPECT_EQ(icon_assets().size(), std::size(cases) + 1);  // and the scalable drawing
  const EmbeddedAsset* svg = find_asset(icon_assets(), "/scalable.svg");
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->mime_type, "image/svg+xml");
  EXPECT_EQ(decompress(*svg), read_file(BV_ICON_SVG));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedAsset* icon = find_asset(icon_assets(), c.path);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->mime_type, "image/png");
    const Result<std::string> png = decompress(*icon);
    ASSERT_TRUE(png);
    EXPECT_EQ(*png, read_file(std::string(BV_ICON_DIR) + c.path));
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG integers are big-endian; width sits at offset 16 and height at 20, after the 8-byte
    // signature and IHDR's length and type.
    auto be32 = [&](size_t at) {
      unsigned v = 0;
      // Each step shifts in the next byte, so bytes 00 00 01 00 give 256.
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*png)[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), c.pixels);  // IHDR width
    EXPECT_EQ(be32(20), c.pixels);  // IHDR height
    EXPECT_EQ((*png)[25], 6) << "colour type RGBA";
  }
}

TEST(EmbeddedAssets, DamagedOrMislabelledStreamsAreRefused) {
  const EmbeddedAsset& real = *find_page_asset("/index.html");
  EmbeddedAsset shorter = real;
  // The buffer now fits the real stream exactly, so decoding succeeds and only the length check
  // refuses it.
  shorter.size -= 1;
  EXPECT_FALSE(decompress(shorter));
  EmbeddedAsset longer = real;
  longer.size += 1;
  // Now the stream ends before the recorded length and the output comes up one byte short.
  EXPECT_FALSE(decompress(longer));
  EmbeddedAsset truncated = real;
  // Half the compressed bytes leave the decoder mid-stream, and the message names the path.
  truncated.compressed = real.compressed.first(real.compressed.size() / 2);
  const Result<std::string> r = decompress(truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not unpack the built-in file /index.html");
}

}  // namespace
}  // namespace bv::ui
