// game-folders.json on any bytes. Folders that read must be written as JSON and read back the
// same, and the written text must read back to itself once more (one spelling per map).
#include "fuzz_check.h"
#include "library/library.h"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto roots = bv::library::parse_game_folders(bv::fuzz::as_text(data, size));
  if (!roots) return 0;
  auto written = bv::library::roots_json(*roots);
  check(written.has_value(), "folders that read cannot be written",
        written ? "" : written.error().text);
  auto again = bv::library::parse_game_folders(*written);
  check(again && *again == *roots, "written folders do not read back the same", *written);
  auto rewritten = bv::library::roots_json(*again);
  check(rewritten && *rewritten == *written, "written folders are written otherwise", *written);
  return 0;
}
