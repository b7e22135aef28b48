#pragma once
// The shell's few JSON results are tiny fixed shapes; this writes their string values.
#include <string>
#include <string_view>

namespace bv::shell {

// Appends `text` as a JSON string literal. Bytes that are not well-formed UTF-8 become U+FFFD so
// that the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace bv::shell
