#include "net/url.h"

namespace bv::net {

std::string Origin::serialize() const { return "null"; }
bool same_origin(const Origin&, const Origin&) { return false; }
Result<Url> Url::parse(std::string_view, const Url*) { return fail("not implemented"); }
std::string Url::serialize(bool) const { return {}; }
std::string Url::host() const { return {}; }
std::optional<uint32_t> Url::ipv4() const { return std::nullopt; }
std::optional<std::array<uint16_t, 8>> Url::ipv6() const { return std::nullopt; }
std::optional<uint16_t> Url::port_or_default() const { return std::nullopt; }
std::string Url::path() const { return {}; }
void Url::set_query(std::optional<std::string_view>) {}
void Url::set_fragment(std::optional<std::string_view>) {}
Origin Url::origin() const { return {}; }
std::string percent_encode(std::string_view text, PercentEncodeSet) { return std::string(text); }
std::string percent_decode(std::string_view text) { return std::string(text); }

}  // namespace bv::net
