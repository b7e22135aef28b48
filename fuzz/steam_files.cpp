// Steam's library list and app manifest, read from files holding any bytes. Every library listed
// is an absolute path that the document holds as a value, each once; an install folder is a
// value of the document too, and a single folder name (never empty, ".", ".." or with "/" or
// NUL). A document that reads nests at most 32 levels of braces, and 33 never read.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fuzz_check.h"
#include "library/steam.h"

using bv::fuzz::check;
using bv::library::KeyValue;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppId = "480";

int depth_of(const std::vector<KeyValue>& items) {
  int deepest = 0;
  for (const auto& item : items) {
    if (const auto* nested = std::get_if<std::vector<KeyValue>>(&item.value))
      deepest = std::max(deepest, 1 + depth_of(*nested));
  }
  return deepest;
}

bool holds_value(const std::vector<KeyValue>& items, const std::string& value) {
  return std::ranges::any_of(items, [&](const KeyValue& item) {
    if (const auto* text = std::get_if<std::string>(&item.value)) return *text == value;
    return holds_value(std::get<std::vector<KeyValue>>(item.value), value);
  });
}

std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "\"k\" {";
  text += "\"a\" \"b\"";
  text.append(static_cast<size_t>(levels), '}');
  return text;
}

// A Steam root that is also its own library, made once for the run and removed at its end.
struct TempRoot {
  fs::path path;
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& root() {
  static const TempRoot made{[] {
    std::string name = (fs::temp_directory_path() / "fuzz-steam-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr, "no temporary folder");
    fs::create_directories(fs::path(name) / "steamapps");
    auto deep = bv::library::parse_key_values(nested(32));
    check(deep && depth_of(*deep) == 32, "32 levels of braces do not read");
    check(!bv::library::parse_key_values(nested(33)), "33 levels of braces read");
    return fs::path(name);
  }()};
  return made.path;
}

void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  check(out.good(), "could not write", path.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bv::fuzz::as_text(data, size);
  const fs::path& steam = root();
  auto doc = bv::library::parse_key_values(text);
  // Files are slow to write and read: only documents that read go through them, after one that
  // does not has been seen to list nothing.
  static const bool broken_lists_nothing = [&] {
    put(steam / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" \"/a\"");
    return bv::library::listed_libraries(steam).empty();
  }();
  check(broken_lists_nothing, "a document that does not read lists libraries");
  if (!doc) return 0;
  check(depth_of(*doc) <= 32, "a document nested deeper than 32 levels reads");

  put(steam / "steamapps/libraryfolders.vdf", text);
  const auto libraries = bv::library::listed_libraries(steam);
  for (size_t i = 0; i < libraries.size(); ++i) {
    const std::string path = libraries[i].string();
    check(libraries[i].is_absolute(), "a listed library is not absolute", path);
    check(holds_value(*doc, path), "a listed library is not in the document", path);
    check(std::find(libraries.begin() + static_cast<std::ptrdiff_t>(i) + 1, libraries.end(),
                    libraries[i]) == libraries.end(),
          "a library is listed twice", path);
  }

  put(steam / "steamapps" / ("appmanifest_" + std::string(kAppId) + ".acf"), text);
  if (auto dir = bv::library::app_install_dir(steam, kAppId)) {
    check(holds_value(*doc, *dir), "the install folder is not in the document", *dir);
    check(!dir->empty() && *dir != "." && *dir != ".." &&
              dir->find_first_of(std::string_view("/\0", 2)) == std::string::npos,
          "the install folder is not a single folder name", *dir);
  }
  return 0;
}
