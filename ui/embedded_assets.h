#pragma once
// The local pages and the program's icons, compiled into the program Brotli-compressed.
// The shell serves a page asset by its URL path below its own origin, decompressed, with the
// MIME type recorded here.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::ui {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/Sora-Bold.woff2", "/32x32.png"
  std::string_view mime_type;  // "text/html; charset=utf-8", "font/woff2", ...
  std::span<const unsigned char> compressed;  // Brotli stream
  std::size_t size;                           // length once decompressed
};

// The local pages: "/index.html", "/app.mjs", "/status.mjs", "/styles.css", "/dev.html",
// "/dev.mjs", "/dev.css", "/assets/Manrope-Regular.woff2", "/assets/Manrope-Bold.woff2",
// "/assets/Sora-Bold.woff2", "/assets/brivano-vesk-wordmark.svg".
std::span<const EmbeddedAsset> page_assets();

// The program's icon as PNG images: "/16x16.png", "/32x32.png", "/64x64.png", "/128x128.png",
// "/128x128@2x.png" (256 pixels) and "/256x256.png".
std::span<const EmbeddedAsset> icon_assets();

// Exact, case-sensitive match of the whole path; nullptr when there is none. A query or fragment
// must be removed by the caller.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);
inline const EmbeddedAsset* find_page_asset(std::string_view path) {
  return find_asset(page_assets(), path);
}

// The asset's bytes; fails when the stream is damaged or its length differs from `size`.
Result<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace bv::ui
