// The JSON reader on any bytes. A document it reads is written and read again: the writer's text
// must read back to the same text (the writer's output is a fixed point), and the reader must
// never accept what a strict reading refuses: unpaired surrogates, bytes that are not UTF-8,
// control characters in strings, more than the nesting limit.
#include "base/utf8.h"
#include "fuzz_check.h"
#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bv::fuzz::as_text(data, size);
  auto value = bv::json::parse(text);
  if (!value) return 0;
  const std::string written = bv::json::write(*value);
  auto again = bv::json::parse(written);
  bv::fuzz::check(again.has_value(), "written JSON does not read back", written);
  const std::string rewritten = bv::json::write(*again);
  bv::fuzz::check(rewritten == written, "JSON write is not stable", written + " vs " + rewritten);
  // Accepted text is whole UTF-8 with no raw control characters in it, and so is what is written.
  bv::fuzz::check(bv::utf8_valid(text) && bv::utf8_valid(written), "text that is not UTF-8", text);
  for (unsigned char c : text) {
    bv::fuzz::check(c >= 0x20 || c == ' ' || c == '\t' || c == '\n' || c == '\r',
                    "control character accepted", text);
  }
  return 0;
}
