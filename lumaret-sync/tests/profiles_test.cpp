/*
 * Table tests for the game profiles: which paths each profile's allow rule accepts, both on the
 * folded path and through check_game_path on the path as written; how the profiles and their
 * process names are told apart; and which folder external_livery_folder takes from a livery json
 * path.
 */
#include "lumaret/profiles.h"

#include <gtest/gtest.h>

#include "lumaret/paths.h"

namespace lumaret {
namespace {

struct RuleCase {
  const GameProfile* profile;
  const char* path;  // as a manifest spells it; the rule sees it folded
  bool allowed;
};

TEST(Profiles, PathRules) {
  // A saved car file name: a prefix, an underscore, a UUID with dashes at fixed places, then the
  // extension. The variants below each break one part of this.
  const std::string car = "my_car_0123abcd-4567-89ab-cdef-0123456789ab.carFinalStateWithConsumable";
  const std::string saved = "ProfileData/OpenData/SavedCars/" + car;
  // The same car under a numbered profile folder, which must also be accepted.
  const std::string saved_in_profile = "ProfileData/123/OpenData/SavedCars/" + car;
  // The prefix is empty here, which must be refused.
  const std::string no_prefix =
      "ProfileData/OpenData/SavedCars/_0123abcd-4567-89ab-cdef-"
      "0123456789ab.carFinalStateWithConsumable";
  // The last UUID group is one digit short, which must be refused.
  const std::string short_uuid =
      "ProfileData/OpenData/SavedCars/my_car_0123abcd-4567-89ab-cdef-"
      "0123456789a.carFinalStateWithConsumable";
  // One dash sits a place later than in a UUID, which must be refused.
  const std::string dash_late =
      "ProfileData/OpenData/SavedCars/my_car_0123abcd4-567-89ab-cdef-"
      "0123456789ab.carFinalStateWithConsumable";
  // Underscores inside the prefix and capital hex digits in the UUID are both accepted.
  const std::string extra_underscores =
      "ProfileData/OpenData/SavedCars/a_b_c_0123abcd-4567-89ab-"
      "cdef-0123456789AB.carFinalStateWithConsumable";
  // Among the cases: matching ignores case (Pack.KSPKG passes); a bare top folder such as apps,
  // with nothing under it, is refused; EVO packs count only at the top level and with exactly the
  // .kspkg or .json ending; branding textures and livery images must sit directly in their folder,
  // not in a subfolder.
  const RuleCase cases[] = {
      {&BV_PROFILE, "Content/Cars/x/skin.png", true},
      {&BV_PROFILE, "reshade-presets/a.ini", true},
      {&BV_PROFILE, "system/cfg/x.ini", true},
      {&BV_PROFILE, "apps/x", true},
      {&BV_PROFILE, "extension/x", true},
      {&BV_PROFILE, "contents/x", false},
      {&BV_PROFILE, "saves/x", false},
      {&BV_PROFILE, "apps", false},
      {&EVO_PROFILE, "Pack.KSPKG", true},
      {&EVO_PROFILE, "pack.json", true},
      {&EVO_PROFILE, ".json", true},
      {&EVO_PROFILE, "a/pack.kspkg", false},
      {&EVO_PROFILE, "pack.zip", false},
      {&EVO_PROFILE, "pack.kspkg.bak", false},
      {&EVO_PROFILE, "UIResources/Branding/OEM/Acme/Logo.Texture", true},
      {&EVO_PROFILE, "uiresources/branding/oem/acme/badge.texturemips", true},
      {&EVO_PROFILE, "uiresources/branding/oem/acme/logo.png", false},
      {&EVO_PROFILE, "uiresources/branding/oem/acme/sub/logo.texture", false},
      {&EVO_SAVED_GAMES_PROFILE, "ExternalLiveries/My Livery/external_livery.json", true},
      {&EVO_SAVED_GAMES_PROFILE, "externalliveries/x/Side.PNG", true},
      {&EVO_SAVED_GAMES_PROFILE, "externalliveries/x/.png", true},
      {&EVO_SAVED_GAMES_PROFILE, "externalliveries/x/y/skin.png", false},
      {&EVO_SAVED_GAMES_PROFILE, "externalliveries/x/skin.dds", false},
      {&EVO_SAVED_GAMES_PROFILE, saved.c_str(), true},
      {&EVO_SAVED_GAMES_PROFILE, saved_in_profile.c_str(), true},
      {&EVO_SAVED_GAMES_PROFILE, extra_underscores.c_str(), true},
      {&EVO_SAVED_GAMES_PROFILE, no_prefix.c_str(), false},
      {&EVO_SAVED_GAMES_PROFILE, short_uuid.c_str(), false},
      {&EVO_SAVED_GAMES_PROFILE, dash_late.c_str(), false},
      {&EVO_SAVED_GAMES_PROFILE, "content/cars/x", false},
  };
  for (const RuleCase& c : cases) {
    // The raw path is folded first, because allows expects the folded form that check_game_path
    // produces itself.
    EXPECT_EQ(c.profile->allows(fold_path(c.path)), c.allowed) << c.path;
    // Both checks must agree, so check_game_path accepts exactly what the profile's rule accepts
    // for these paths.
    EXPECT_EQ(check_game_path(*c.profile, c.path).has_value(), c.allowed) << c.path;
  }
}

TEST(Profiles, TellsProfilesApart) {
  EXPECT_TRUE(is_evo_profile(EVO_PROFILE));
  EXPECT_FALSE(is_evo_profile(EVO_SAVED_GAMES_PROFILE));
  EXPECT_TRUE(is_evo_saved_games_profile(EVO_SAVED_GAMES_PROFILE));
  // Comparing whole profiles, two different profiles must not be equal.
  EXPECT_FALSE(BV_PROFILE == EVO_PROFILE);
  // Size is asserted first, so the index below stays in range.
  ASSERT_EQ(EVO_PROFILE.processes.size(), 1u);
  EXPECT_EQ(EVO_PROFILE.processes[0], "BrivanoVeltaEVO.exe");
  EXPECT_EQ(BV_PROFILE.processes[0], "bvs.exe");
}

TEST(Profiles, ExternalLiveryFolder) {
  struct Case {
    const char* path;
    std::optional<std::string_view> folder;
  };
  // The folder is everything before the final file name, kept in its original spelling. It is
  // given only when the name, ignoring case, is exactly external_livery.json and the path starts
  // with the ExternalLiveries component followed by at least one folder. Nested folders come back
  // whole, as with a/b.
  const Case cases[] = {
      {"ExternalLiveries/Team A/external_livery.json", "ExternalLiveries/Team A"},
      {"externalliveries/x/EXTERNAL_LIVERY.JSON", "externalliveries/x"},
      {"ExternalLiveries/a/b/external_livery.json", "ExternalLiveries/a/b"},
      {"ExternalLiveries/external_livery.json", std::nullopt},
      {"ExternalLiveriesX/a/external_livery.json", std::nullopt},
      {"ExternalLiveries/a/external_livery.jsonx", std::nullopt},
      {"external_livery.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(external_livery_folder(c.path), c.folder) << c.path;
}

}  // namespace
}  // namespace lumaret
