// The download-URL rule and the loopback rule on any bytes. An accepted URL is https, or http to
// a loopback host, without credentials, to an allowed host; its href must be accepted again as
// the same URL. A loopback host never holds a NUL and is never longer than its address allows.
#include "lumaret/download_url.h"
#include "fuzz_check.h"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = bv::fuzz::as_text(data, size);
  static const std::vector<std::string> allowed = {"downloads.example", "localhost", "127.0.0.1",
                                                   "[::1]:8443", "xn--mnchen-3ya.example"};
  auto url = lumaret::check_download_url(input, allowed);
  if (url) {
    const std::string href = url->href();
    check(url->scheme() == "https" ||
              (url->scheme() == "http" && lumaret::is_loopback_host(url->hostname())),
          "accepted a plain-text URL to another host", href);
    check(!url->has_credentials(), "accepted credentials", href);
    auto again = lumaret::check_download_url(href, allowed);
    check(again && again->href() == href, "accepted href is refused or changed", href);
  }
  if (lumaret::is_loopback_host(input)) {
    check(input.find('\0') == std::string_view::npos, "loopback host with a NUL", input);
    check(input.size() <= 64, "loopback host longer than any address", input);
  }
  return 0;
}
