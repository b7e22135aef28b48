// Response head lines on any bytes. A status line is one that starts with "HTTP/"; any other
// line with a colon is a field whose name and value are the line's own bytes before and after
// its first colon, with nothing but blanks cut around them (tabs and spaces, and the line break
// at the end); a line without a colon is passed over.
#include "fuzz_check.h"
#include "net/http.h"

using bv::fuzz::check;
using bv::net::HeadLine;

namespace {

bool only(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == std::string_view::npos;
}

bool edges_trimmed(std::string_view s) {
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' &&
                       s.back() != '\t' && s.back() != '\r' && s.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = bv::fuzz::as_text(data, size);
  const HeadLine read = bv::net::read_head_line(line);
  const size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    check(read.kind == HeadLine::Kind::status, "a status line is not seen", line);
    return 0;
  }
  if (colon == std::string_view::npos) {
    check(read.kind == HeadLine::Kind::other, "a line without a colon is read", line);
    return 0;
  }
  check(read.kind == HeadLine::Kind::field, "a line with a colon is not a field", line);
  check(edges_trimmed(read.name) && edges_trimmed(read.value), "blanks left around", line);
  // Both views point into the line, around its first colon, with only blanks in between.
  const char* begin = line.data();
  const char* at = begin + colon;
  const bool name_in =
      read.name.empty() || (read.name.data() >= begin && read.name.data() + read.name.size() <= at);
  const bool value_in =
      read.value.empty() ||
      (read.value.data() > at && read.value.data() + read.value.size() <= begin + line.size());
  check(name_in && value_in, "name or value is not where the line has it", line);
  if (!read.name.empty()) {
    const size_t start = static_cast<size_t>(read.name.data() - begin);
    check(only(line.substr(0, start), " \t") &&
              only(line.substr(start + read.name.size(), colon - start - read.name.size()),
                   " \t\r\n"),
          "more than blanks cut around the name", line);
  } else {
    check(only(line.substr(0, colon), " \t\r\n"), "a name is lost", line);
  }
  const std::string_view after = line.substr(colon + 1);
  if (!read.value.empty()) {
    const size_t start = static_cast<size_t>(read.value.data() - after.data());
    check(only(after.substr(0, start), " \t") &&
              only(after.substr(start + read.value.size()), " \t\r\n"),
          "more than blanks cut around the value", line);
  } else {
    check(only(after, " \t\r\n"), "a value is lost", line);
  }
  return 0;
}
