// Steam's key-value documents (libraryfolders.vdf, appmanifest_*.acf) on any bytes. A document
// that reads is written again (quoted, escaped as the reader reads it) and must read back to the
// same keys and values.
#include "library/steam.h"
#include "fuzz_check.h"

using bv::fuzz::check;
using bv::library::KeyValue;

namespace {

// Wraps text in double quotes, backslash-escaping quote, backslash, newline, tab and carriage
// return; other bytes pass unchanged, so a"b becomes "a\"b".
void quote(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// Each item is its quoted key, a space, then either a quoted text value or a brace block of its
// nested items written the same way, ending in a newline.
void write(std::string& out, const std::vector<KeyValue>& items) {
  for (const auto& item : items) {
    quote(out, item.key);
    out += ' ';
    if (const auto* text = std::get_if<std::string>(&item.value)) {
      quote(out, *text);
    } else {
      out += "{\n";
      write(out, std::get<std::vector<KeyValue>>(item.value));
      out += "}";
    }
    out += '\n';
  }
}

// Compares in order, recursing into nested lists: the same count, keys, value kinds and texts.
bool same(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Checking the index first keeps the std::get calls on b below from throwing.
    if (a[i].key != b[i].key || a[i].value.index() != b[i].value.index()) return false;
    if (const auto* text = std::get_if<std::string>(&a[i].value)) {
      if (*text != std::get<std::string>(b[i].value)) return false;
    } else if (!same(std::get<std::vector<KeyValue>>(a[i].value),
                     std::get<std::vector<KeyValue>>(b[i].value))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto items = bv::library::parse_key_values(bv::fuzz::as_text(data, size));
  if (!items) return 0;
  std::string written;
  write(written, *items);
  auto again = bv::library::parse_key_values(written);
  // Only keys and values are compared, so the input's own layout and whitespace need not survive.
  check(again && same(*again, *items), "written document does not read back the same", written);
  return 0;
}
