#include "net/url.h"

#include <gtest/gtest.h>

#include <random>

#include "net/form_urlencoded.h"

namespace bv::net {
namespace {

struct HrefCase {
  std::string_view input;
  std::string_view base;  // empty: none
  std::string_view href;  // empty: must fail
};

Result<Url> parse_with(std::string_view input, std::string_view base_text) {
  if (base_text.empty()) return Url::parse(input);
  auto base = Url::parse(base_text);
  if (!base) return base;
  return Url::parse(input, &*base);
}

TEST(Url, ParsesAndNormalises) {
  const HrefCase cases[] = {
      {"http://LOCALHOST:3000", "", "http://localhost:3000/"},
      {" \t https://Ex\nample.COM:443/a/./b/../c?x#y \x01", "", "https://example.com/a/c?x#y"},
      {"HTTP://h:080/", "", "http://h/"},
      {"localhost:3000", "", "localhost:3000"},
      {"http://user:pa ss@h/", "", "http://user:pa%20ss@h/"},
      {"http://h/a b?c d'#e f", "", "http://h/a%20b?c%20d%27#e%20f"},
      {"sc://h/a b?c d'", "", "sc://h/a%20b?c%20d'"},
      {"http://münchen.DE/", "", "http://xn--mnchen-3ya.de/"},
      {"http://%4C%6F%63%61%6C%68%6F%73%74/", "", "http://localhost/"},
      {"brivano-vesk://mods/abc?view=3d", "", "brivano-vesk://mods/abc?view=3d"},
      {"../d?q", "http://h/a/b/c", "http://h/a/d?q"},
      {"%2e%2E/x", "http://h/a/b", "http://h/x"},
      {"//other/p", "https://h/a", "https://other/p"},
      {"#f", "mailto:x@y", "mailto:x@y#f"},
      {"file:///C|/x/../../y", "", "file:///C:/y"},
      {"file://localhost/etc", "", "file:///etc"},
      {"/z", "file:///C:/a/b", "file:///C:/z"},
      {"", "", ""},
      {"http://", "", ""},
      {"http://h:65536/", "", ""},
      {"http://h:44x/", "", ""},
      {"http://exa mple.com/", "", ""},
      {"http://a%25b/", "", ""},
      {"http://user@/", "", ""},
      {"x", "mailto:x@y", ""},
      {"http://[::1", "", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_with(c.input, c.base);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error().text;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
  EXPECT_EQ(Url::parse("").error().text, "relative URL without a base");
  EXPECT_EQ(Url::parse("http://h:99999").error().text, "invalid port number");
}

TEST(Url, HostsOfEveryKind) {
  struct Case {
    std::string_view input;
    HostKind kind;
    std::string_view hostname;
  };
  const Case cases[] = {
      {"http://127.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://0x7f.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://0177.0.0.01/", HostKind::ipv4, "127.0.0.1"},
      {"http://2130706433/", HostKind::ipv4, "127.0.0.1"},
      {"http://127.0.0.1./", HostKind::ipv4, "127.0.0.1"},
      {"http://0x/", HostKind::ipv4, "0.0.0.0"},
      {"http://[0:0::1]/", HostKind::ipv6, "[::1]"},
      {"http://[1:0:0:2::3:0]/", HostKind::ipv6, "[1::2:0:0:3:0]"},
      {"http://[::ffff:192.168.0.1]/", HostKind::ipv6, "[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:7:8]/", HostKind::ipv6, "[1:2:3:4:5:6:7:8]"},
      {"http://localhost.example/", HostKind::domain, "localhost.example"},
      {"http://1.2.3.4.example/", HostKind::domain, "1.2.3.4.example"},
      {"sc://Ho%20st/", HostKind::opaque, "Ho%20st"},
      {"sc://[::1]/", HostKind::ipv6, "[::1]"},
      {"sc:///p", HostKind::empty, ""},
      {"file:///p", HostKind::empty, ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().text;
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
  }
  EXPECT_EQ(Url::parse("http://127.1:8/")->ipv4(), 0x7F000001u);
  EXPECT_EQ(Url::parse("http://[::1]/")->ipv6(), (std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(Url::parse("http://localhost/")->ipv4());
  EXPECT_FALSE(Url::parse("mailto:x")->has_host());

  for (std::string_view bad :
       {"http://1.2.3.4.5/", "http://256.0.0.1/", "http://1.2.3.0x100000000/", "http://foo.09/",
        "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1.2.3.256]/",
        "http://[::01.2.3.4]/", "sc://a<b/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

// Host names through UTS #46 as browsers apply it: non-transitional (ß stays), no hyphen or
// length rules, A-labels checked but kept as written.
TEST(Url, InternationalHostNames) {
  struct Case {
    std::string_view host;
    std::string_view ascii;  // empty: must fail
  };
  const Case cases[] = {
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},
      {"faß.de", "xn--fa-hia.de"},
      {"ａｂｃ\xEF\xBD\xA1"
       "com",
       "abc.com"},
      {"a.b..-q--ä-.e", "a.b..xn---q----jra.e"},
      {"XN--ZCA.de", "xn--zca.de"},
      {"1234567890ä1234567890123456789012345678901234567890123456",
       "xn--12345678901234567890123456789012345678901234567890123456-fxe"},
      {"xn--12345678901234567890123456789012345678901234567890123456-fxe",
       "xn--12345678901234567890123456789012345678901234567890123456-fxe"},
      {"-a-.b--c", "-a-.b--c"},
      // ASCII punctuation beside other characters stays, whatever the label's length or
      // hyphens, and the A-label written reads back as itself.
      {"c\xD1\x87--aaaa(", "xn--c--aaaa(-ydh"},
      {"c\xD1\x87--aaa(", "xn--c--aaa(-clg"},
      {"\xC3\xA9(", "xn--(-9fa"},
      {"xn--c--aaaa(-ydh", "xn--c--aaaa(-ydh"},
      {"c\xD0\x87--okblo22s2bxn(", "xn--c--okblo22s2bxn(-rwn"},
      // Symbols and compatibility characters as the browsers map them.
      {"\xE2\x98\x95.example", "xn--53h.example"},  // U+2615 hot beverage
      {"\xC2\xA1.example", "xn--7a.example"},       // U+00A1 inverted !
      {"\xEF\xBE\xB0.example", "xn--pqd.example"},  // U+FFB0 half-width Hangul
      {"xn--a.de", ""},
      {"xn--ab--c.de", ""},
      {"a\xE2\x80\x8C"
       "b.de",
       ""},               // a zero-width non-joiner outside its allowed context
      {"%C0%AF.de", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto url = Url::parse("https://" + std::string(c.host) + "/");
    if (c.ascii.empty()) {
      EXPECT_FALSE(url) << c.host << " gave " << url->hostname();
    } else {
      ASSERT_TRUE(url) << c.host << ": " << url.error().text;
      EXPECT_EQ(url->hostname(), c.ascii) << c.host;
      EXPECT_EQ(url->host_kind(), HostKind::domain);
    }
  }
}

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// DNS allows 63 characters in a label; the URL Standard does not check it, so longer labels,
// written as Unicode or as A-labels, of any script, pass with every other rule still applied.
TEST(Url, LabelsLongerThanDnsAllows) {
  const std::string a64(64, 'a');
  struct Case {
    std::string host;
    std::string ascii;  // empty: must fail
  };
  const Case cases[] = {
      {a64 + "\xC3\xA9", "xn--" + a64 + "-3vf"},
      {"xn--" + a64 + "-3vf", "xn--" + a64 + "-3vf"},
      {repeated("\xC3\xA0", 71), "xn--0c" + std::string(71, 'a')},  // no ASCII to cut at
      {"xn--0c" + std::string(70, 'a'), "xn--0c" + std::string(70, 'a')},
      // A zero-width joiner after a virama, and non-joiners between Arabic letters.
      {repeated("\xE0\xAE\xB9\xE0\xAF\x8D\xE2\x80\x8D", 24), "xn--dmc" + std::string(23, 'a') +
                                                                 "19b" + std::string(23, 'b') +
                                                                 "4805wca" + std::string(22, 'c')},
      {repeated("\xD9\x84\xE2\x80\x8C\xDB\xAF", 24),
       "xn--ghbaaaaaaaaaaaaaaaaaaaaaaa663bbabbbbbbbbbbbbbbbbbbbbbb88062acacccccccccccccccccccccc"},
      {repeated("\xDB\xB2", 70), "xn--fmb" + std::string(69, 'a')},  // digits only
      // The small and full-width hyphen-minus become "-".
      {a64 + "\xEF\xB9\xA3\xEF\xBC\x8D" + "b", a64 + "--b"},
      {repeated("\xC3\xA4", 30) + "---" + std::string(40, 'b'),
       "xn-----" + std::string(40, 'b') + "-zud" + std::string(29, 'a')},
      // Still refused: a non-joiner out of its context, and an A-label of an unmapped (upper
      // case) U-label.
      {std::string(70, 'a') + "\xE2\x80\x8C" + "b", ""},
      {"xn--7b" + std::string(70, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse("https://" + c.host + "/");
    if (c.ascii.empty()) {
      EXPECT_FALSE(url) << c.host << " gave " << url->hostname();
      continue;
    }
    ASSERT_TRUE(url) << c.host << ": " << url.error().text;
    EXPECT_EQ(url->hostname(), c.ascii) << c.host;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << url->href() << ": " << again.error().text;
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, PartsKeepEmptyApartFromAbsent) {
  auto with_empty = Url::parse("http://h/?#");
  auto without = Url::parse("http://h/");
  ASSERT_TRUE(with_empty && without);
  EXPECT_EQ(with_empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(with_empty->fragment(), std::optional<std::string>(""));
  EXPECT_FALSE(without->query());
  EXPECT_FALSE(without->fragment());
  EXPECT_EQ(with_empty->href(), "http://h/?#");
  EXPECT_EQ(with_empty->serialize(true), "http://h/?");

  auto url = Url::parse("https://u:p@h:443/a/b?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_FALSE(url->port());
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Url::parse("http://h:3000/")->host(), "h:3000");

  auto opaque = Url::parse("mailto:Someone@Example.com?subject=hi");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->path(), "Someone@Example.com");
  EXPECT_TRUE(opaque->path_segments().empty());
}

TEST(Url, SettersEncodeLikeTheParser) {
  auto url = Url::parse("https://h/cb#old");
  ASSERT_TRUE(url);
  url->set_query(form_urlencoded_serialize({{"desktop", "1"}, {"state", "a b/c"}}));
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "https://h/cb?desktop=1&state=a+b%2Fc");
  url->set_query("it's <x>");
  EXPECT_EQ(url->query(), "it%27s%20%3Cx%3E");
  url->set_query(std::nullopt);
  url->set_fragment("a b");
  EXPECT_EQ(url->href(), "https://h/cb#a%20b");
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url);
}

TEST(Url, Origins) {
  struct Case {
    std::string_view input;
    std::string_view origin;
  };
  const Case cases[] = {
      {"https://Example.com:443/x?y", "https://example.com"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"ws://[::1]:81/", "ws://[::1]:81"},
      {"ftp://h:21/", "ftp://h"},
      {"blob:https://a.example:8443/uuid", "https://a.example:8443"},
      {"blob:ftp://a.example/uuid", "null"},
      {"blob:not a url", "null"},
      {"file:///etc/hosts", "null"},
      {"brivano-vesk://oauth/callback", "null"},
      {"brivano-app://localhost/index.html", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin().serialize(), c.origin) << c.input;
  }
  auto a = Url::parse("http://LOCALHOST:3000/a")->origin();
  auto b = Url::parse("http://localhost:3000/b?c")->origin();
  EXPECT_TRUE(same_origin(a, b));
  EXPECT_FALSE(same_origin(a, Url::parse("http://localhost:3001/")->origin()));
  EXPECT_FALSE(same_origin(a, Url::parse("https://localhost:3000/")->origin()));
  auto opaque = Url::parse("data:text/plain,x")->origin();
  EXPECT_FALSE(same_origin(opaque, opaque));
}

TEST(FormUrlencoded, Parses) {
  EXPECT_EQ(form_urlencoded_parse("a=1&b=x+y&&c&=v&%zz=%41%E2%82%AC&d=%FF&e=1=2"),
            (FormPairs{{"a", "1"},
                       {"b", "x y"},
                       {"c", ""},
                       {"", "v"},
                       {"%zz", "A\xE2\x82\xAC"},
                       {"d", "\xEF\xBF\xBD"},
                       {"e", "1=2"}}));
  EXPECT_TRUE(form_urlencoded_parse("").empty());
  EXPECT_TRUE(form_urlencoded_parse("&&").empty());
}

TEST(FormUrlencoded, SerialisesAndRoundTrips) {
  EXPECT_EQ(form_urlencoded_serialize({{"scope", "openid profile"},
                                       {"redirect_uri", "brivano-vesk://oauth/callback"},
                                       {"v", "aZ09*-._~!'()+&=%\xC3\xA9"}}),
            "scope=openid+profile&redirect_uri=brivano-vesk%3A%2F%2Foauth%2Fcallback"
            "&v=aZ09*-._%7E%21%27%28%29%2B%26%3D%25%C3%A9");
  const FormPairs pairs = {{"a b", "c+d"}, {"&=", "%20"}, {"", ""}, {"ключ", "значение ✓"}};
  EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(pairs)), pairs);
  // Through a URL's query, as the sign-in hand-off uses it.
  auto url = Url::parse("https://h/cb");
  ASSERT_TRUE(url);
  url->set_query(form_urlencoded_serialize(pairs));
  auto reread = Url::parse(url->href());
  ASSERT_TRUE(reread && reread->query());
  EXPECT_EQ(form_urlencoded_parse(*reread->query()), pairs);
}

// The parser reads outside input: no input may crash it or make it loop, and whatever it
// produces must read back as itself.
TEST(Url, SurvivesArbitraryInput) {
  const std::string_view pieces[] = {
      "http:", "https:", "file:",    "sc:",  "//",       "/", "\\", "..",   ".",  "%2e", "@",
      ":",     "[",      "]",        "::",   "?",        "#", "%",  "%41",  "0x", "127", ".1",
      "C|",    "a",      "\xC3\xA9", "\xFF", "\xE2\x98", " ", "\t", "xn--", "1",  "\x00"};
  auto base = Url::parse("http://u:p@base.example:81/a/b?q#f");
  auto file_base = Url::parse("file:///C:/x/y");
  ASSERT_TRUE(base && file_base);
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) {
        input += static_cast<char>(rng() % 256);
      } else {
        input += pieces[rng() % std::size(pieces)];
      }
    }
    for (const Url* b : std::initializer_list<const Url*>{nullptr, &*base, &*file_base}) {
      auto url = Url::parse(input, b);
      if (!url) continue;
      const std::string href = url->href();
      auto again = Url::parse(href);
      ASSERT_TRUE(again) << "<" << input << "> gave <" << href << ">: " << again.error().text;
      EXPECT_EQ(again->href(), href) << "<" << input << ">";
      (void)url->origin();
    }
  }
}

TEST(Url, LongInputsStayLinear) {
  std::string many_dots = "http://h/";
  for (int i = 0; i < 20000; ++i) many_dots += "../";
  auto dots = Url::parse(many_dots);
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->href(), "http://h/");

  std::string many_ats = "http://";
  many_ats.append(60000, '@');
  many_ats += "h/";
  auto ats = Url::parse(many_ats);
  ASSERT_TRUE(ats);
  EXPECT_EQ(ats->hostname(), "h");

  std::string long_host = "http://" + std::string(60000, 'a') + "/";
  EXPECT_TRUE(Url::parse(long_host));

  // Thousands of distinct non-ASCII characters in one label: Punycode is quadratic, so such a
  // host must be refused rather than ground through.
  std::string wide_host = "http://";
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 15000; ++cp) {
    wide_host += static_cast<char>(0xE0 | (cp >> 12));
    wide_host += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    wide_host += static_cast<char>(0x80 | (cp & 0x3F));
    wide_host += 'a';
  }
  EXPECT_FALSE(Url::parse(wide_host + "/"));
}

// URLs arrive inside answers of many MiB. The parser reads at most kMaxUrlLength bytes, and
// hands ICU, whose mapping time grows with the square of a name of many labels, at most 4 KiB.
TEST(Url, BoundsWhatItReads) {
  const std::string prefix = "https://h/";
  const std::string longest = prefix + std::string(kMaxUrlLength - prefix.size(), 'p');
  auto at_limit = Url::parse(longest);
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ(at_limit->href(), longest);
  auto over = Url::parse(longest + "p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "URL too long");
  // A relative input counts as written, whatever the base adds.
  auto base = Url::parse("https://h/" + std::string(60000, 'b'));
  ASSERT_TRUE(base);
  EXPECT_TRUE(Url::parse("?" + std::string(60000, 'q'), &*base));
  EXPECT_FALSE(Url::parse(std::string(kMaxUrlLength + 1, 'q'), &*base));

  // Full-width letters ("ａ", three bytes) map to ASCII ones: 4096 bytes in, 2048 out. Each "é."
  // (three bytes) becomes "xn--9ca." (eight), so 512 of them are 4096 bytes out.
  const std::string wide = repeated("\xEF\xBD\x81.", 1023) + "\xEF\xBD\x81";
  const std::string wide_ascii = repeated("a.", 1023) + "a";
  struct Case {
    std::string host;
    std::string hostname;  // empty: must fail with `error`
    std::string error = {};
  } cases[] = {
      {repeated("a.", 30000) + "b", repeated("a.", 30000) + "b"},  // ASCII: no ICU, no limit
      {wide + "b", wide_ascii + "b"},
      {wide + "bc", "", "invalid international domain name"},
      // The limit is on the name as decoded: escapes do not count three times.
      {repeated("%EF%BD%81.", 1023) + "%EF%BD%81b", wide_ascii + "b"},
      {repeated("\xC3\xA9.", 511) + "b", repeated("xn--9ca.", 511) + "b"},
      {repeated("\xC3\xA9.", 512) + "b", "", "invalid international domain name"},
      // An A-label goes through ICU too.
      {repeated("xn--9ca.", 512) + "b", "", "invalid international domain name"},
      {repeated("\xC3\xA9.", (2 << 20) / 3) + "b", "", "URL too long"},  // 2 MiB
  };
  for (const Case& c : cases) {
    auto url = Url::parse("https://" + c.host + "/");
    if (c.hostname.empty()) {
      ASSERT_FALSE(url) << c.host.substr(0, 40);
      EXPECT_EQ(url.error().text, c.error) << c.host.substr(0, 40);
    } else {
      ASSERT_TRUE(url) << c.host.substr(0, 40) << ": " << url.error().text;
      EXPECT_EQ(url->hostname(), c.hostname);
      // What is accepted reads back: the ASCII form, A-labels and all, is within the limit too.
      auto again = Url::parse(url->href());
      ASSERT_TRUE(again) << c.host.substr(0, 40) << ": " << again.error().text;
      EXPECT_EQ(again->hostname(), c.hostname);
    }
  }
}

}  // namespace
}  // namespace bv::net
