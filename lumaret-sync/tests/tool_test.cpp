// The `lumaret` tool as later checks call it: exit codes, the single line on standard error,
// and what it prints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaret/manifest.h"
#include "process_testutil.h"
#include "tool_testutil.h"

namespace lumaret {
namespace {
namespace fs = std::filesystem;

using test::ToolRun;

// Fixture giving each test a fresh mkdtemp folder; the tool's stdout and stderr capture files and
// every manifest written by write() live there, and TearDown removes it all.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumaret-tool-XXXXXX").string();
    // A fatal failure in SetUp skips the test body, so dir_ is never used unset.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each run uses dir_ as its scratch folder, so it truncates and rewrites the stdout and stderr
  // files of the run before it.
  ToolRun run(std::vector<std::string> args) { return test::run_tool(std::move(args), dir_); }

  // Returns the full path as a string so it can go straight into the tool's argument list.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
};

// Sixty-four lowercase hex digits, the shape of a sha256 digest, shared by every entry.
const std::string kSha(64, 'a');

// "m3.json"; built by appending, since g++ 12 warns falsely about `"m" + std::to_string(n)`.
std::string numbered(std::string name, int n) {
  name += std::to_string(n);
  name += ".json";
  return name;
}

// Builds one stored entry where size equals csize, as "store" needs, with crc32 fixed at 0;
// entry("content/a", 10, 10) covers archive bytes 10 up to 20.
std::string entry(const std::string& path, int offset, int csize) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(csize) + R"(,"sha256":")" + kSha +
         R"(","crc32":0,"offset":)" + std::to_string(offset) + R"(,"csize":)" +
         std::to_string(csize) + R"(,"method":"store"})";
}

// Wraps entries in a format-1 manifest with archiveSize 100; roots is spliced in as raw JSON and
// mod sets modId, so a case can give the manifest an id other than the requested one.
std::string manifest(const std::vector<std::string>& entries, const std::string& roots = "[]",
                     const std::string& mod = "mod-a") {
  std::string list;
  // Adds a comma before every element except the first.
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"format":1,"modId":")" + mod +
         R"(","releaseId":"r","fileId":"f","version":"1","archiveSize":100,"roots":)" + roots +
         R"(,"entries":[)" + list + "]}";
}

TEST_F(Tool, ValidatePrintsOkOrTheEngineText) {
  const std::string car =
      "ProfileData/OpenData/SavedCars/c_0123abcd-4567-89ab-cdef-0123456789ab."
      "carFinalStateWithConsumable";
  struct Case {
    const char* profile;
    std::string manifest;
    std::string err;  // empty: valid
  };
  // Offsets are chosen against archiveSize 100: offset 95 with csize 10 ends at 105 and is
  // rejected, while offsets 0 and 5 with csize 10 overlap.
  const Case cases[] = {
      {"bv",
       manifest({entry("content/cars/a", 0, 10), entry("apps/x/b", 10, 10)},
                R"(["Content/Cars","apps/x"])"),
       ""},
      {"bv", manifest({entry("content/a", 0, 10)}, "[]", "Mod-A"),
       "invalid manifest: manifest is for Mod-A"},
      {"bv", manifest({entry("saves/a", 0, 10)}),
       "invalid manifest: path not allowed for this game: saves/a"},
      {"bv", manifest({entry("content/CON.txt", 0, 10)}),
       "invalid manifest: invalid path component: content/CON.txt"},
      {"bv", manifest({entry("content/a", 0, 10), entry("content/b", 5, 10)}),
       "invalid manifest: entries overlap in the archive"},
      {"bv", manifest({entry("content/a", 0, 10), entry("Content/A", 10, 10)}),
       "invalid manifest: duplicate path Content/A"},
      {"bv", manifest({entry("content/a", 95, 10)}),
       "invalid manifest: bad byte range for content/a"},
      {"bv", manifest({entry("apps/a", 0, 10)}, R"(["content/cars"])"),
       "invalid manifest: apps/a is outside the roots"},
      {"evo", manifest({entry("Car.json", 0, 10)}),
       "invalid manifest: unmatched EVO sidecar: car.json"},
      {"evo", manifest({entry("Car.json", 0, 10), entry("CAR.kspkg", 10, 10)}), ""},
      {"evo-saved", manifest({entry("ExternalLiveries/X/a.png", 0, 10)}),
       "invalid manifest: external livery requires external_livery.json"},
      {"evo-saved",
       manifest({entry("ExternalLiveries/X/external_livery.json", 0, 10), entry(car, 10, 10),
                 entry("ExternalLiveries/Y/a.png", 20, 10)}),
       "invalid manifest: expected one external livery and at most one SavedCar"},
      {"evo-saved",
       manifest({entry("ExternalLiveries/X/external_livery.json", 0, 10), entry(car, 10, 10)}), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new file per case (m0.json, m1.json, ...) keeps each run reading only its own manifest.
    std::string file = write(numbered("m", n++), c.manifest);
    ToolRun r = run({"validate", "--profile", c.profile, "--mod", "mod-a", file});
    // An empty err means success: exit 0, "ok" on stdout and nothing on stderr.
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "ok\n");
      EXPECT_EQ(r.err, "");
    } else {
      // A rejection exits with 1 and puts exactly the validation text, plus a newline, on stderr.
      EXPECT_EQ(r.exit_code, 1) << c.err;
      EXPECT_EQ(r.err, c.err + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // The requested mod id is checked even when the manifest has no entries.
  ToolRun bad_id =
      run({"validate", "--profile", "bv", "--mod", "x y", write("ok.json", manifest({}))});
  EXPECT_EQ(bad_id.exit_code, 1);
  EXPECT_EQ(bad_id.err, "invalid manifest: bad mod id x y\n");
}

TEST_F(Tool, UnreadableManifestGivesTheReaderText) {
  // Four unreadable inputs: no entries field, a repeated key, text after the closing brace, and an
  // empty file.
  const std::string texts[] = {
      R"({"format":1,"modId":"mod-a","releaseId":"r","fileId":"f","version":"1","archiveSize":1,"roots":[]})",
      manifest({R"({"path":"content/a","size":1,"size":1})"}),
      manifest({}) + "x",
      "",
  };
  int n = 0;
  for (const std::string& text : texts) {
    // The library parser supplies the expected text, so the tool must print parse_manifest's error
    // unchanged.
    auto expected = parse_manifest(text);
    ASSERT_FALSE(expected);
    ToolRun r =
        run({"validate", "--profile", "bv", "--mod", "mod-a", write(numbered("bad", n++), text)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, expected.error().text + "\n");
  }
  ToolRun first =
      run({"validate", "--profile", "bv", "--mod", "mod-a", write("bad.json", texts[0])});
  // The first text must also name the missing field and a position; only the prefix is compared,
  // so the column value is left open.
  EXPECT_EQ(first.err.rfind("missing field `entries` at line 1 column ", 0), 0u) << first.err;

  ToolRun missing =
      run({"validate", "--profile", "bv", "--mod", "mod-a", (dir_ / "none.json").string()});
  EXPECT_EQ(missing.exit_code, 1);
  // A file that cannot be opened reports the system error text followed by the raw error number,
  // here ENOENT's 2.
  EXPECT_EQ(missing.err, std::string(std::strerror(ENOENT)) + " (os error 2)\n");
}

TEST_F(Tool, UsageErrors) {
  std::string file = write("ok.json", manifest({}));
  // No command, unknown command, missing --mod, missing manifest path, unknown profile, extra
  // argument, repeated --profile, unknown option, running without a profile, and --profile with no
  // value.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"validate", "--profile", "bv", file},
      {"validate", "--profile", "bv", "--mod", "mod-a"},
      {"validate", "--profile", "doom", "--mod", "mod-a", file},
      {"validate", "--profile", "bv", "--mod", "mod-a", file, "extra"},
      {"validate", "--profile", "bv", "--profile", "evo", "--mod", "mod-a", file},
      {"validate", "--profile", "bv", "--mod", "mod-a", "--bogus", file},
      {"running"},
      {"running", "--profile"},
  };
  for (const auto& args : cases) {
    ToolRun r = run(args);
    std::string shown;
    // The arguments joined with spaces label a failure so the case that broke can be seen.
    for (const auto& a : args) shown += a + " ";
    // Usage errors exit with 2, apart from the 1 of a rejected manifest, and write only to stderr.
    EXPECT_EQ(r.exit_code, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err, "") << shown;
  }
  // Options also accept the --name=value form.
  ToolRun eq = run({"validate", "--profile=bv", "--mod=mod-a", file});
  EXPECT_EQ(eq.exit_code, 0) << eq.err;
}

TEST_F(Tool, RunningFollowsTheGameProcess) {
  // A sleeping process named like the EVO game executable; both EVO profiles must treat it as the
  // running game.
  test::NamedSleeper game(dir_, "BrivanoVeltaEVO.exe");
  ASSERT_TRUE(game.started());
  ToolRun evo = run({"running", "--profile", "evo"});
  ToolRun saved = run({"running", "--profile", "evo-saved"});
  // Stopped right after both queries, so the next run sees no game process.
  game.stop();
  EXPECT_EQ(evo.exit_code, 0);
  EXPECT_EQ(evo.out, "true\n");
  EXPECT_EQ(saved.out, "true\n");
  // With the game gone the query still succeeds with exit code 0 and prints false.
  ToolRun after = run({"running", "--profile", "evo"});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.out, "false\n");
}

}  // namespace
}  // namespace lumaret
