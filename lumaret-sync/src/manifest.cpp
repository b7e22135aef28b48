/*
 * Binds the Entry and Manifest records and the Method enum to JSON names for the bv::json reader
 * and writer, and writes a manifest either as one string or piece by piece to a sink. The
 * piecewise writer writes the head fields once, then appends each entry and calls spill between
 * entries, so the entry list is handed to the sink in parts.
 */
#include "lumaret/manifest.h"

#include <array>
#include <tuple>

#include "json/json.h"
#include "pieces.h"
#include "sha256_text_json.h"

namespace bv::json {

template <>
struct Enum<lumaret::Method> {
  // An enumerator's value is its index in this array, so "deflate" is 0 and "store" is 1.
  static constexpr std::array<std::string_view, 2> words = {"deflate", "store"};
};

template <>
struct Record<lumaret::Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::tuple{field("path", &lumaret::Entry::path),     field("size", &lumaret::Entry::size),
                 field("sha256", &lumaret::Entry::sha256), field("crc32", &lumaret::Entry::crc32),
                 field("offset", &lumaret::Entry::offset), field("csize", &lumaret::Entry::csize),
                 field("method", &lumaret::Entry::method)};
};

template <>
struct Record<lumaret::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{field("format", &lumaret::Manifest::format),
                                            field("modId", &lumaret::Manifest::mod_id),
                                            field("releaseId", &lumaret::Manifest::release_id),
                                            field("fileId", &lumaret::Manifest::file_id),
                                            field("version", &lumaret::Manifest::version),
                                            field("archiveSize", &lumaret::Manifest::archive_size),
                                            field("roots", &lumaret::Manifest::roots),
                                            field("entries", &lumaret::Manifest::entries)};
};

}  // namespace bv::json

namespace lumaret {

static_assert(static_cast<int>(Method::Deflate) == 0 && static_cast<int>(Method::Store) == 1,
              "the JSON words are bound by enumerator order");

std::string_view method_name(Method method) {
  // Any value other than Store, including one outside the enum, is named "deflate".
  return method == Method::Store ? "store" : "deflate";
}

bv::Result<Manifest> parse_manifest(std::string_view json, const TextForget& forget) {
  return bv::json::read<Manifest>(json, {.forget = forget});
}

std::string write_manifest(const Manifest& manifest) { return bv::json::write(manifest); }

// Every field but entries is copied, so the head's JSON ends with an empty entries array.
Manifest manifest_head(const Manifest& manifest) {
  Manifest head;
  head.format = manifest.format;
  head.mod_id = manifest.mod_id;
  head.release_id = manifest.release_id;
  head.file_id = manifest.file_id;
  head.version = manifest.version;
  head.archive_size = manifest.archive_size;
  head.roots = manifest.roots;
  return head;
}

void write_manifest(const Manifest& manifest, const TextSink& sink) {
  PieceWriter w(sink);
  // The entries are the record's last field: the head's text ends with their empty array.
  std::string head = write_manifest(manifest_head(manifest));
  // Dropping the last two bytes, "]}", leaves the text ending in the open "[" of entries, so
  // entries and a closing "]}" can follow.
  head.resize(head.size() - 2);
  w.text() += head;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    if (i > 0) w.text() += ',';
    bv::json::write_to(w.text(), manifest.entries[i]);
    // A false spill ends the write early, without the closing "]}" and without finish.
    if (!w.spill()) return;
  }
  w.text() += "]}";
  w.finish();
}

}  // namespace lumaret
