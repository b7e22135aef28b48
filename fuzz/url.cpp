// The URL parser and the form encoding on any bytes. The first line, when it parses, is the base
// for the rest. Whatever parses must serialise to an href that parses back to itself, with the
// same parts, unless the href is longer than the parser reads; a form-urlencoded text must
// serialise to pairs that read back unchanged.
#include "net/url.h"
#include "fuzz_check.h"
#include "net/form_urlencoded.h"

using bv::fuzz::check;

namespace {

void check_reparse(const bv::net::Url& url) {
  const std::string href = url.href();
  auto again = bv::net::Url::parse(href);
  // Percent-encoding and the base can make an href longer than any input the parser reads.
  if (href.size() > bv::net::kMaxUrlLength) {
    check(!again, "an href longer than the limit parses", href.substr(0, 64));
    return;
  }
  check(again.has_value(), "href does not parse again", href);
  check(again->href() == href, "href changes when parsed again", href + " -> " + again->href());
  check(again->hostname() == url.hostname() && again->port() == url.port() &&
            again->path() == url.path() && again->query() == url.query() &&
            again->fragment() == url.fragment(),
        "parts change when parsed again", href);
  check(again->origin().serialize() == url.origin().serialize(), "origin changes", href);
  (void)bv::net::is_loopback(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = bv::fuzz::as_text(data, size);
  auto parts = bv::fuzz::split(input, 2);
  auto base = bv::net::Url::parse(parts[0]);
  if (base) check_reparse(*base);
  auto url = bv::net::Url::parse(parts[1], base ? &*base : nullptr);
  if (url) check_reparse(*url);

  const bv::net::FormPairs pairs = bv::net::form_urlencoded_parse(input);
  const std::string form = bv::net::form_urlencoded_serialize(pairs);
  check(bv::net::form_urlencoded_parse(form) == pairs, "form pairs change when read again", form);
  return 0;
}
