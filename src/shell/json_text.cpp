/*
 * Writes text as a JSON string literal after replacing ill-formed UTF-8.
 */
#include "shell/json_text.h"

#include "base/utf8.h"
#include "json/value.h"

namespace bv::shell {

void append_json_string(std::string& out, std::string_view text) {
  json::write_string(out, utf8_replace_invalid(text));
}

}  // namespace bv::shell
