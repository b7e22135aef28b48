#include "net/form_urlencoded.h"

namespace bv::net {

FormPairs form_urlencoded_parse(std::string_view) { return {}; }
std::string form_urlencoded_encode(std::string_view text) { return std::string(text); }
std::string form_urlencoded_serialize(const FormPairs&) { return {}; }

}  // namespace bv::net
