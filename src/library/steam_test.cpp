/*
 * Tests the key-value reader on nesting, escapes, the depth limit and damaged text, then writes
 * Steam files into a temporary folder to check library listing in both file forms, install-folder
 * validation, and the order of candidates and libraries across two roots.
 */
#include "library/steam.h"

#include <gtest/gtest.h>

#include "peers_testutil.h"

#include <fstream>

#include "base/temp_dir_testutil.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;
using bv::testutil::TempDir;

using lumaret::test::write_file;

TEST(KeyValues, ReadsNestedQuotedPairsWithEscapes) {
  // In the key-value text the path reads /a \"b\\c, which decodes to /a "b\c; "apps" {} gives an
  // empty child list, and "\r\n" counts as blank space.
  auto doc = parse_key_values(
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/a \\\"b\\\\c\"\n\t\t\"apps\" {}\n"
      "\t}\r\n}\n");
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)[0].key, "libraryfolders");
  const auto& folders = std::get<std::vector<KeyValue>>((*doc)[0].value);
  ASSERT_EQ(folders.size(), 1u);
  const auto& fields = std::get<std::vector<KeyValue>>(folders[0].value);
  EXPECT_EQ(fields[0].key, "path");
  EXPECT_EQ(std::get<std::string>(fields[0].value), "/a \"b\\c");
  EXPECT_TRUE(std::get<std::vector<KeyValue>>(fields[1].value).empty());
  // Empty text is a valid document with no pairs.
  EXPECT_TRUE(parse_key_values("")->empty());
}

TEST(KeyValues, NestsUpTo32Levels) {
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "\"k\" {";
    text += "\"leaf\" \"v\"";
    for (int i = 0; i < levels; ++i) text += "}";
    return text;
  };
  // nested(n) wraps one leaf pair in n braces: 32 is exactly the limit, and 33 fails with the
  // depth error rather than any other.
  EXPECT_TRUE(parse_key_values(nested(32)));
  auto deeper = parse_key_values(nested(33));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().text, "key-value text nested too deeply");
}

TEST(KeyValues, RefusesDamagedText) {
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "\"k\" {";
  // Each text fails differently: unclosed brace, key whose value is a '}' or missing, bare word,
  // unclosed quote, unknown escape, comment, key without value inside braces, and 40 open braces.
  for (const std::string& text : std::vector<std::string>{
           "\"a\" {", "\"a\" }", "\"a\"", "a \"b\"", "\"a\" \"b", "\"a\" \"\\x\"",
           "// comment\n\"a\" \"b\"", "\"a\" { \"b\" }", nested}) {
    EXPECT_FALSE(parse_key_values(text)) << text;
  }
}

TEST(SteamFiles, LibrariesAndInstallFolders) {
  TempDir tmp;
  const fs::path root = tmp / "Steam";
  // Entry 1 is relative and entry 2 has no path, so both are dropped; "LibraryFolders" still
  // matches despite its capitals.
  write_file(root / "steamapps/libraryfolders.vdf",
             "\"LibraryFolders\" { \"0\" { \"path\" \"" + root.string() +
                 "\" }\n"
                 "\"1\" { \"path\" \"relative/lib\" } \"2\" { \"label\" \"no path\" }\n"
                 "\"3\" { \"path\" \"" +
                 (tmp / "lib").string() + "\" } }");
  EXPECT_EQ(listed_libraries(root), (std::vector<fs::path>{root, tmp / "lib"}));
  EXPECT_TRUE(listed_libraries(tmp / "nowhere").empty());

  // The older form: numbered plain pairs beside fields of other names.
  const fs::path old_root = tmp / "OldSteam";
  // Fields with non-numeric keys are ignored although their values are strings, and "2" is dropped
  // as relative.
  write_file(old_root / "steamapps/libraryfolders.vdf",
             "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n"
             "\t\"ContentStatsID\"\t\t\"-42\"\n\t\"1\"\t\t\"" +
                 (tmp / "lib").string() + "\"\n\t\"2\"\t\t\"relative\"\n\t\"3\"\t\t\"" +
                 (tmp / "lib2").string() + "\"\n}\n");
  EXPECT_EQ(listed_libraries(old_root), (std::vector<fs::path>{tmp / "lib", tmp / "lib2"}));

  const fs::path lib = tmp / "lib";
  // "InstallDir" is found although the code asks for "installdir".
  write_file(lib / "steamapps/appmanifest_10.acf",
             "\"AppState\" { \"appid\" \"10\" \"InstallDir\" \"Game\" }");
  EXPECT_EQ(app_install_dir(lib, "10"), "Game");
  for (const char* bad : {"..", ".", "a/b", ""}) {
    write_file(lib / "steamapps/appmanifest_11.acf",
               "\"AppState\" { \"installdir\" \"" + std::string(bad) + "\" }");
    EXPECT_EQ(app_install_dir(lib, "11"), std::nullopt) << bad;
  }
  // The missing closing brace makes the parse fail, so no folder comes back.
  write_file(lib / "steamapps/appmanifest_12.acf", "\"AppState\" { \"installdir\" \"Game\" ");
  EXPECT_EQ(app_install_dir(lib, "12"), std::nullopt);

  // Default folders of every root first, then the install folders that manifests name.
  const fs::path other = tmp / "other";
  // A damaged file makes this root contribute only its default folder and itself.
  write_file(other / "steamapps/libraryfolders.vdf", "damaged {");
  const fs::path roots[] = {root, other};
  // Settings order is app id "10", folder "bv", then the other app id; root's own steamapps holds
  // no manifest 10, so only lib adds Game.
  EXPECT_EQ(bv_install_candidates(roots, {"10", "bv", "20"}),
            (std::vector<fs::path>{root / "steamapps/common/bv", other / "steamapps/common/bv",
                                   lib / "steamapps/common/Game"}));
  EXPECT_EQ(steam_libraries(roots), (std::vector<fs::path>{root, lib, other}));
}

}  // namespace
}  // namespace bv::library
