/*
 * Declares a release-manifest record and its file entries as plain aggregates with defaulted
 * equality, then specializes the JSON module's `Enum` and `Record` templates so each member is
 * bound to a fixed JSON key. Because the reader and the writer both take names and kinds from
 * these specializations, a test can write a `Manifest`, read it back and compare the two with
 * `==`. A `Manifest` nests a list of `Entry` records, and each `Entry` holds a `Method` that is
 * bound as one of two words.
 */
#pragma once
// For the JSON module's tests and benchmarks: a record shaped like the release manifest, bound
// with the record binding, so that both read and write the same field names and kinds.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace bv::json {
namespace testutil {

// Enumerator order matters: the `words` array of `Enum<testutil::Method>` lists its words in this
// same order.
enum class Method { deflate, store };

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint32_t crc32 = 0;
  std::uint64_t offset = 0;
  std::uint64_t csize = 0;
  Method method = Method::deflate;
  // The defaulted comparison compares every member in declaration order, so a round trip that
  // changes any one field fails the test.
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string modId;
  std::string releaseId;
  std::string fileId;
  std::string version;
  std::uint64_t archiveSize = 0;
  std::vector<std::string> roots;
  std::vector<Entry> entries;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace testutil

template <>
struct Enum<testutil::Method> {
  // Listed in the order of the enumerators of `Method`: "deflate" first, then "store".
  static constexpr std::array<std::string_view, 2> words = {"deflate", "store"};
};

template <>
struct Record<testutil::Entry> {
  static constexpr std::string_view name = "Entry";
  // Each `field` pairs a JSON key with a member pointer. All seven members of `Entry` are bound,
  // so the record has seven fields.
  static constexpr auto fields =
      std::tuple{field("path", &testutil::Entry::path),     field("size", &testutil::Entry::size),
                 field("sha256", &testutil::Entry::sha256), field("crc32", &testutil::Entry::crc32),
                 field("offset", &testutil::Entry::offset), field("csize", &testutil::Entry::csize),
                 field("method", &testutil::Entry::method)};
};

template <>
struct Record<testutil::Manifest> {
  static constexpr std::string_view name = "Manifest";
  // The `entries` field nests the `Entry` binding above, and `roots` is a list of strings. All
  // eight members of `Manifest` are bound.
  static constexpr auto fields = std::tuple{field("format", &testutil::Manifest::format),
                                            field("modId", &testutil::Manifest::modId),
                                            field("releaseId", &testutil::Manifest::releaseId),
                                            field("fileId", &testutil::Manifest::fileId),
                                            field("version", &testutil::Manifest::version),
                                            field("archiveSize", &testutil::Manifest::archiveSize),
                                            field("roots", &testutil::Manifest::roots),
                                            field("entries", &testutil::Manifest::entries)};
};

}  // namespace bv::json
