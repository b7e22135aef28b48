/*
 * Runs link strings through URL parsing and parse_mod_link and checks the mod page path that comes
 * out, or none, and checks is_mod_id on its own.
 */
#include "shell/mod_links.h"

#include <gtest/gtest.h>

namespace bv::shell {
namespace {

// A string the URL parser rejects counts the same as one that is not a mod link.
std::optional<std::string> mod_path_of(const std::string& link) {
  auto url = net::Url::parse(link);
  if (!url) return std::nullopt;
  return parse_mod_link(*url);
}

TEST(ModLinks, Table) {
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  // A percent escape in the query is decoded before "view" is compared, so %33d matches, while an
  // escape in the path stops the id from matching. An upper-case scheme is accepted but an
  // upper-case host is not, and a fragment and other query keys are dropped.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"brivano-vesk://mods/abc", "/mods/abc"},
      {"brivano-vesk://mods/abc/", "/mods/abc"},
      {"brivano-vesk://mods/abc?view=3d#x", "/mods/abc?view=3d"},
      {"brivano-vesk://mods/A-b_9?view=3d", "/mods/A-b_9?view=3d"},
      {"brivano-vesk://mods/abc?view=3D", "/mods/abc"},
      {"brivano-vesk://mods/abc?view=3d&view=3d", "/mods/abc"},
      {"brivano-vesk://mods/abc?view=", "/mods/abc"},
      {"brivano-vesk://mods/abc?ref=x&view=3d", "/mods/abc?view=3d"},
      {"brivano-vesk://mods/abc?view=%33d", "/mods/abc?view=3d"},
      {"BRIVANO-VESK://mods/abc", "/mods/abc"},
      {"brivano-vesk://mods/" + id128, "/mods/" + id128},
      {"brivano-vesk://MODS/abc", std::nullopt},
      {"brivano-vesk://mods/", std::nullopt},
      {"brivano-vesk://mods", std::nullopt},
      {"brivano-vesk://mods/" + id129, std::nullopt},
      {"brivano-vesk://mods/a%20b", std::nullopt},
      {"brivano-vesk://mods/a/b", std::nullopt},
      {"brivano-vesk://mods/abc//", std::nullopt},
      {"brivano-vesk://mods:1/abc", std::nullopt},
      {"brivano-vesk://user@mods/abc", std::nullopt},
      {"brivano-vesk://:pw@mods/abc", std::nullopt},
      {"brivano-vesk:mods/abc", std::nullopt},
      {"brivano-vesk:/mods/abc", std::nullopt},
      {"https://mods/abc", std::nullopt},
      {"brivano-vesk://oauth/callback", std::nullopt},
      {"brivano-vesk://auth/callback?code=x", std::nullopt},
  };
  for (const auto& [link, expected] : cases) {
    EXPECT_EQ(mod_path_of(link), expected) << link;
  }
}

TEST(ModLinks, ModIds) {
  EXPECT_TRUE(is_mod_id("a"));
  EXPECT_TRUE(is_mod_id("Az09-_"));
  EXPECT_FALSE(is_mod_id(""));
  EXPECT_FALSE(is_mod_id("a.b"));
  EXPECT_FALSE(is_mod_id("a b"));
  // Bytes outside ASCII are refused, since each byte is checked on its own.
  EXPECT_FALSE(is_mod_id("\xc3\xa9"));
}

}  // namespace
}  // namespace bv::shell
