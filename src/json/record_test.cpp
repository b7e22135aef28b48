// Record binding: the reading rules of the stored record formats, through a test record shaped
// like the release manifest (and a state-like record for optional lists and pairs).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace {

enum class Method { deflate, store };

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint32_t crc32 = 0;
  std::uint64_t offset = 0;
  std::uint64_t csize = 0;
  Method method = Method::deflate;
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

struct Slot {
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> displaced;
  friend bool operator==(const Slot&, const Slot&) = default;
};

}  // namespace

template <>
struct bv::json::Enum<Method> {
  static constexpr std::array<std::string_view, 2> words = {"deflate", "store"};
};

template <>
struct bv::json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::tuple{field("path", &Entry::path),     field("size", &Entry::size),
                 field("sha256", &Entry::sha256), field("crc32", &Entry::crc32),
                 field("offset", &Entry::offset), field("csize", &Entry::csize),
                 field("method", &Entry::method)};
};

template <>
struct bv::json::Record<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("format", &Manifest::format),       field("modId", &Manifest::modId),
      field("releaseId", &Manifest::releaseId), field("fileId", &Manifest::fileId),
      field("version", &Manifest::version),     field("archiveSize", &Manifest::archiveSize),
      field("roots", &Manifest::roots),         field("entries", &Manifest::entries)};
};

template <>
struct bv::json::Record<Slot> {
  static constexpr std::string_view name = "Slot";
  static constexpr auto fields =
      std::tuple{field("renames", &Slot::renames), optional_field("displaced", &Slot::displaced)};
};

namespace {

using bv::json::read;
using bv::json::write;

const std::string kEntry =
    R"({"path":"a/b.txt","size":5,"sha256":"00ff","crc32":7,"offset":0,"csize":5,"method":"store"})";

std::string manifest_with(std::string_view entries) {
  return R"({"format":1,"modId":"m","releaseId":"r","fileId":"f","version":"1.0","archiveSize":10,"roots":["a"],"entries":)" +
         std::string(entries) + "}";
}

TEST(Record, ReadsAManifestAndWritesItBackEqual) {
  auto m = read<Manifest>(manifest_with("[" + kEntry + "]"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->roots, std::vector<std::string>{"a"});
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].method, Method::store);
  EXPECT_EQ(m->entries[0].crc32, 7u);
  std::string text = write(*m);
  EXPECT_EQ(text, manifest_with("[" + kEntry + "]"));
  auto again = read<Manifest>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  Manifest other = *m;
  other.entries[0].crc32 = 8;
  EXPECT_NE(*read<Manifest>(write(other)), *m);
}

}  // namespace
