// The head of an answer to a range request, line by line as the HTTP client hands it over: the
// first input line is the range the download asked for, every further line a header line. An
// answer is taken only with status 206 and when the last head's first Content-Range, blanks
// around it dropped, is exactly the asked range in visible ASCII.
#include "fuzz_check.h"
#include "lumaret-sync/src/range_head.h"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = bv::fuzz::split(bv::fuzz::as_text(data, size), 2);
  const std::string_view expected = parts[0];
  std::string_view rest = parts[1];
  lumaret::RangeHead head;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line =
        rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    check(head.line(line) == bare.empty(),
          "a head ended at a line with text, or not at an empty one", line);
  }
  if (head.accepts(206, expected)) {
    check(head.content_range == expected, "took another range", expected);
    check(expected.empty() || (expected.front() != ' ' && expected.back() != ' ' &&
                               expected.front() != '\t' && expected.back() != '\t'),
          "took a range with blanks around it", expected);
    for (char c : expected) {
      const auto u = static_cast<unsigned char>(c);
      check(c == '\t' || (u >= 0x20 && u <= 0x7e), "took a range with control bytes", expected);
    }
  }
  check(!head.accepts(200, expected) && !head.accepts(416, expected),
        "took a status other than 206");
  return 0;
}
