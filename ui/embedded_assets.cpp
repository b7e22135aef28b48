/*
 * Finds a bundled asset by exact path and inflates its Brotli stream, checking the output against
 * the recorded length.
 */
#include "ui/embedded_assets.h"

#include <brotli/decode.h>

namespace bv::ui {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  for (const EmbeddedAsset& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // One spare byte: a stream longer than recorded must not pass as complete.
  out.push_back('\0');
  // The decoder gets capacity and returns bytes written: a 100-byte asset offers 101.
  size_t out_size = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                              reinterpret_cast<uint8_t*>(out.data()));
  // Overrunning the spare byte fails decoding; ending early or filling it fails the size check.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return fail("Could not unpack the built-in file " + std::string(asset.path),
                ErrorCode::invalid_input);
  }
  out.resize(out_size);
  return out;
}

}  // namespace bv::ui
