#pragma once
// The release manifest: one release of one mod, every file with its place in the archive. The
// API's answer and the job's `job.json` are read by the same reader; the writer's output reads
// back to an equal record.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lumaret/sha256_text.h"

namespace lumaret {

// How the stored bytes of an entry hold its content.
enum class Method : uint8_t {
  Deflate,  // "deflate": a raw deflate stream (no zlib or gzip framing)
  Store,    // "store": the content itself; csize equals size
};

// One file of a release. Field order is the key order of written JSON.
struct Entry {
  std::string path;     // game-relative, "/"-separated, spelled as the release spells it
  uint64_t size = 0;    // content length
  Sha256Text sha256;    // 64 lower-case hex digits of the content's SHA-256
  uint32_t crc32 = 0;   // zlib / ZIP CRC-32 of the content
  uint64_t offset = 0;  // archive position of the first stored byte
  uint64_t csize = 0;   // number of stored bytes; 0 means no range (an empty file)
  Method method = Method::Deflate;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One release. Field order is the key order of written JSON ("modId", "releaseId", ...).
struct Manifest {
  uint32_t format = 0;
  std::string mod_id;
  std::string release_id;
  std::string file_id;
  std::string version;
  uint64_t archive_size = 0;
  std::vector<std::string> roots;
  std::vector<Entry> entries;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Told, while a record is read, how many leading bytes of its text the reader is done with: the
// caller may drop them (a text of many megabytes is then not held whole to the end).
using TextForget = std::function<void(std::size_t)>;

// Reads a manifest from the bytes of a JSON document. The error text is the reader's text,
// ending in " at line L column C" ("missing field `entries` at line 1 column 120").
[[nodiscard]] bv::Result<Manifest> parse_manifest(std::string_view json,
                                                  const TextForget& forget = {});

// The manifest as compact JSON, every field in declaration order. Cannot fail.
[[nodiscard]] std::string write_manifest(const Manifest& manifest);
// The manifest without its entries.
[[nodiscard]] Manifest manifest_head(const Manifest& manifest);
// Takes record text piece by piece; returns false to stop the writing.
using TextSink = std::function<bool(std::string_view)>;
// write_manifest's text in pieces of about a mebibyte, in order, so that the text of a large
// manifest is never held whole.
void write_manifest(const Manifest& manifest, const TextSink& sink);

// "deflate" or "store".
[[nodiscard]] std::string_view method_name(Method method);

}  // namespace lumaret
