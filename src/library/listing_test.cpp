// Detection, the listing and folder selection over a home folder of their own: a fake Steam
// installation with its library files, a Proton prefix or none, and mods that the engine's tool
// installed (or left interrupted) from the range server.
#include "library/listing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "peers_testutil.h"

#include <fstream>
#include <limits>

#include "base/file.h"
#include "library/folder_selection.h"
#include "library/game_paths.h"
#include "library/install_jobs.h"
#include "library/library_home_testutil.h"
#include "lumaret/records.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;
using testutil::LibraryHome;

using lumaret::test::write_file;

// Copies the roots under roots_mutex, the lock that detection and folder selection take to change
// them, so each check compares a consistent snapshot.
Roots roots_of(Library& library) {
  MutexLock lock(library.roots_mutex);
  return library.roots;
}

// Runs the same path as the website's poll, list_library then listing_json. A write failure, which
// listing_json reports only for a root that is not valid UTF-8, comes back as text prefixed
// "unwritable: ", so an EXPECT_EQ prints it instead of the test stopping.
std::string listing_text(Library& library) {
  auto json = listing_json(list_library(library));
  return json ? *json : "unwritable: " + json.error().text;
}

// Builds the expected installedAt the same way display_fields does: seconds times 1000 plus
// nanoseconds divided by 1000000. For example, 12 s and 345678901 ns give 12345. It returns "null"
// when the state file cannot be examined, which is how a mod with no state is written.
std::string installed_at(const fs::path& state_file) {
  struct stat st{};
  if (::stat(state_file.c_str(), &st) != 0) return "null";
  return std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);
}

TEST(Detection, FindsTheSimulatorsThroughSteamAndTheProtonPrefix) {
  LibraryHome home;
  home.make_proton_prefix();
  // The default folder below a Steam root wins over the app manifest's, once it is complete.
  const fs::path default_folder = home.steam() / "steamapps/common/brivanovelta";
  fs::create_directories(default_folder);
  write_file(default_folder / "bvs.exe", "MZ");
  {
    auto lib = home.make_library();
    ASSERT_TRUE(detect_game_folders(*lib));
    // The default folder holds only bvs.exe, so it is not yet complete, and the app manifest's
    // installation is taken for the first simulator.
    EXPECT_EQ(roots_of(*lib), (Roots{{Simulator::bv, home.bv_install()},
                                     {Simulator::bv_evo, home.proton_saved_games() / "BVE/mods"}}));
  }
  // With content added the default folder is complete. A fresh library detects it ahead of the app
  // manifest's installation.
  fs::create_directories(default_folder / "content");
  {
    auto lib = home.make_library();
    ASSERT_TRUE(detect_game_folders(*lib));
    EXPECT_EQ(roots_of(*lib).at(Simulator::bv), default_folder);
  }
  // Only the damaged Steam file knows of another installation: nothing is found, and that is no
  // error.
  fs::remove_all(home.bv_install());
  // Both installations are gone. list_library runs detection itself, and the missing first
  // simulator leaves "roots" with only BV_EVO and "error" null.
  fs::remove_all(default_folder);
  auto lib = home.make_library();
  EXPECT_EQ(listing_text(*lib),
            R"({"automaticRoots":true,"evoExternalLiveries":true,"roots":{"BV_EVO":")" +
                (home.proton_saved_games() / "BVE/mods").string() +
                R"("},"installed":[],"jobs":[],"error":null})");
}

TEST(Detection, RefusesLinksOnTheWayToTheGameFolders) {
  LibraryHome home;
  fs::create_directories(home.scratch() / "elsewhere/mods");
  home.make_proton_prefix();
  // BVE is made a link, so the way to BVE/mods passes through it. The error text names the path
  // below the Saved Games folder.
  fs::create_directory_symlink(home.scratch() / "elsewhere", home.proton_saved_games() / "BVE");
  auto lib = home.make_library();
  auto r = detect_game_folders(*lib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Links and junctions are not supported: BVE/mods");
  // A failed detection takes no roots at all: the first simulator's installation, which is
  // present, is not taken either.
  EXPECT_TRUE(roots_of(*lib).empty());
  fs::remove(home.proton_saved_games() / "BVE");

  // A link below the found installation's engine folder keeps it from being taken.
  fs::create_directories(home.bv_install() / ".lumaret/jobs");
  // The offending link is now below the found installation's engine folder. The error names it
  // relative to that game folder.
  fs::create_directory_symlink(home.scratch(), home.bv_install() / ".lumaret/jobs/x");
  r = detect_game_folders(*lib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Links and junctions are not supported: .lumaret/jobs/x");
  // The second detection on the same library keeps the BV_EVO root, which passes now that the BVE
  // link is gone, and still leaves out BV.
  EXPECT_EQ(roots_of(*lib), (Roots{{Simulator::bv_evo, home.proton_saved_games() / "BVE/mods"}}));
}

TEST(SeparateFolders, TheFirstSimulatorStaysOutOfTheSecondsFolder) {
  const Roots roots{{Simulator::bv_evo, "/x/Saved Games/BVE/mods"}};
  // The refused paths show the rule. Case is ignored, the BVE folder above the root and anything
  // inside it are refused, and so is every ancestor up to "/".
  for (const char* overlapping : {"/x/Saved Games/BVE", "/x/saved games/bve/Sub", "/x/Saved Games",
                                  "/x/SAVED GAMES/BVE/MODS", "/"}) {
    auto r = check_separate_folders(roots, Simulator::bv, overlapping);
    ASSERT_FALSE(r) << overlapping;
    EXPECT_EQ(r.error().text, kSeparateFoldersText);
  }
  // The comparison goes by whole path components. "BVEx" is not inside "BVE", and "/x/Saved" is
  // not an ancestor of "/x/Saved Games".
  for (const char* apart : {"/x/Saved Games/BVEx", "/y/BVE", "/x/Saved"}) {
    EXPECT_TRUE(check_separate_folders(roots, Simulator::bv, apart)) << apart;
  }
  // The same rule from the other side, and entries of the same simulator do not count.
  EXPECT_FALSE(check_separate_folders({{Simulator::bv, "/x/Saved Games/BVE/g"}}, Simulator::bv_evo,
                                      "/x/Saved Games/BVE/Mods"));
  // The second simulator may pick its own root again, because only entries of the other simulator
  // count.
  EXPECT_TRUE(check_separate_folders(roots, Simulator::bv_evo, "/x/Saved Games/BVE/mods"));
}

// Each test gets its own home with a Proton prefix and detected roots. bv_ is the first
// simulator's root, evo_ the second's, and saved_ the BVE folder above evo_.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.make_proton_prefix();
    lib_ = home_.make_library();
    ASSERT_TRUE(detect_game_folders(*lib_));
    bv_ = home_.bv_install();
    evo_ = home_.proton_saved_games() / "BVE/mods";
    // saved_ is a folder of its own for the engine's tool, so the mods installed there are listed
    // under BV_EVO after those of evo_.
    saved_ = evo_.parent_path();
  }

  // Installs a release with the engine's tool. The mode "ok" must succeed. Any other mode, such as
  // "403", must fail, leaving the mod's job folder behind as an interrupted install.
  void install(const std::string& profile, const fs::path& root,
               const lumaret::test::Release& release, const std::string& mode = "ok") {
    const std::string err = testutil::engine_install(home_.scratch(), profile, root,
                                                     release.manifest, release.archive, mode);
    if (mode == "ok") {
      ASSERT_EQ(err, "");
    } else {
      ASSERT_NE(err, "");
    }
  }

  LibraryHome home_;
  std::unique_ptr<Library> lib_;
  fs::path bv_, evo_, saved_;
};

TEST_F(Listing, ShowsEveryModOfEveryFolderAndTheJobs) {
  install("bv", bv_,
          testutil::small_release("car-a", {"content/cars/a/x.txt", "content/cars/a/y"},
                                  {"content/cars/a"}));
  install("bv", bv_,
          testutil::small_release("car-b", {"content/cars/b1/x", "content/cars/b2/x"},
                                  {"content/cars/b1", "content/cars/b2"}));
  // car-b loses one of its two folders, so its status becomes "damaged".
  fs::remove_all(bv_ / "content/cars/b2");
  install("bv", bv_, testutil::small_release("car-c", {"content/cars/c/x"}, {"content/cars/c"}));
  // car-c loses its only folder, so its status becomes "missing".
  fs::remove_all(bv_ / "content/cars/c");
  // car-d fails on its first install. It has a job but no state, so it is listed as interrupted
  // with fileId null, targetFileId file-1, sizeBytes 0 and installedAt null.
  install("bv", bv_, testutil::small_release("car-d", {"content/cars/d/x"}), "403");
  install("bv", bv_, testutil::small_release("car-e", {"apps/e/x"}));
  auto update = testutil::small_release("car-e", {"apps/e/x", "apps/e/new"});
  update.manifest.file_id = "file-2";
  update.manifest.release_id = "rel-2";
  update.manifest.version = "2.0.0";
  // The failed update leaves car-e interrupted. fileId stays the installed file-1 and the size
  // comes from the old state, while releaseId rel-2 comes from the job manifest, which
  // display_fields prefers over the state.
  install("bv", bv_, update, "403");
  install("evo", evo_, testutil::small_release("pack", {"pack.kspkg"}));
  install("evo-saved", saved_,
          testutil::small_release("livery", {"ExternalLiveries/l/external_livery.json",
                                             "ExternalLiveries/l/skin.png"}));
  {
    // A job is placed straight into the map. The listing copies it as it stands, and only the wire
    // fields appear under "jobs".
    MutexLock lock(lib_->jobs_mutex);
    LibraryJob job;
    job.mod_id = "car-e";
    job.file_id = "file-2";
    job.phase = JobPhase::failed;
    job.bytes_done = 5;
    job.bytes_total = 10;
    job.error = "download URL expired";
    job.error_code = JobErrorCode::url_expired;
    lib_->jobs[{Simulator::bv, "car-e"}] = job;
  }

  auto state = [](const fs::path& root, const std::string& id) {
    return installed_at(lumaret::state_path(root, id));
  };
  // Mods follow the roots, then each root's target folders, then the scan's order of ids. pack
  // from evo_ therefore comes before livery from saved_. Every sizeBytes is the sum of the sizes
  // recorded in that mod's state.
  const std::string expected =
      R"({"automaticRoots":true,"evoExternalLiveries":true,"roots":{"BV":")" + bv_.string() +
      R"(","BV_EVO":")" + evo_.string() + R"("},"installed":[)" +
      R"({"simulator":"BV","modId":"car-a","status":"installed","fileId":"file-1","version":"1.0.0","targetFileId":null,"releaseId":"rel-1","sizeBytes":68,"installedAt":)" +
      state(bv_, "car-a") + "}," +
      R"({"simulator":"BV","modId":"car-b","status":"damaged","fileId":"file-1","version":"1.0.0","targetFileId":null,"releaseId":"rel-1","sizeBytes":66,"installedAt":)" +
      state(bv_, "car-b") + "}," +
      R"({"simulator":"BV","modId":"car-c","status":"missing","fileId":"file-1","version":"1.0.0","targetFileId":null,"releaseId":"rel-1","sizeBytes":27,"installedAt":)" +
      state(bv_, "car-c") + "}," +
      R"({"simulator":"BV","modId":"car-d","status":"interrupted","fileId":null,"version":null,"targetFileId":"file-1","releaseId":"rel-1","sizeBytes":0,"installedAt":null},)" +
      R"({"simulator":"BV","modId":"car-e","status":"interrupted","fileId":"file-1","version":null,"targetFileId":"file-2","releaseId":"rel-2","sizeBytes":19,"installedAt":)" +
      state(bv_, "car-e") + "}," +
      R"({"simulator":"BV_EVO","modId":"pack","status":"installed","fileId":"file-1","version":"1.0.0","targetFileId":null,"releaseId":"rel-1","sizeBytes":21,"installedAt":)" +
      state(evo_, "pack") + "}," +
      R"({"simulator":"BV_EVO","modId":"livery","status":"installed","fileId":"file-1","version":"1.0.0","targetFileId":null,"releaseId":"rel-1","sizeBytes":98,"installedAt":)" +
      state(saved_, "livery") + "}]," +
      R"("jobs":[{"simulator":"BV","modId":"car-e","fileId":"file-2","phase":"failed","bytesDone":5,"bytesTotal":10,"error":"download URL expired","errorCode":"urlExpired"}],"error":null})";
  EXPECT_EQ(listing_text(*lib_), expected);

  // A game folder that is gone is skipped quietly; it stays among the roots.
  fs::rename(bv_, bv_.string() + "-moved");
  // The moved folder fails the is_directory check in list_library and is skipped. Its root stays
  // listed, the other simulator's mods still show, and no error is set.
  const std::string without_bv = listing_text(*lib_);
  EXPECT_NE(without_bv.find(R"("roots":{"BV":")" + bv_.string()), std::string::npos);
  EXPECT_EQ(without_bv.find("car-a"), std::string::npos);
  EXPECT_NE(without_bv.find(R"("modId":"pack")"), std::string::npos);
  EXPECT_NE(without_bv.find(R"("error":null)"), std::string::npos);
}

TEST_F(Listing, ALinkAtAnyCheckedPlaceEmptiesItWithTheText) {
  install("bv", bv_, testutil::small_release("car-a", {"content/a"}));
  install("bv", bv_, testutil::small_release("car-d", {"content/d"}), "403");
  const fs::path target = home_.scratch() / "target";
  fs::create_directories(target);
  struct Case {
    fs::path link;
    std::string error;
  };
  // The cases are the two engine folders checked before the scan, and one mod record and one job
  // manifest checked only when the scan refuses them. The last case shows that a folder of the
  // second root is checked as well.
  const Case cases[] = {
      {bv_ / ".lumaret/jobs", "Links and junctions are not supported: .lumaret/jobs"},
      {bv_ / ".lumaret/mods", "Links and junctions are not supported: .lumaret/mods"},
      {bv_ / ".lumaret/mods/car-a.json",
       "Links and junctions are not supported: .lumaret/mods/car-a.json"},
      {bv_ / ".lumaret/jobs/car-d/job.json",
       "Links and junctions are not supported: .lumaret/jobs/car-d/job.json"},
      {saved_ / ".lumaret/jobs", "Links and junctions are not supported: .lumaret/jobs"},
  };
  for (const Case& c : cases) {
    const fs::path aside = c.link.string() + ".aside";
    // The real entry is moved aside and the link points to it, so the link itself is the only
    // difference and the error cannot come from missing content.
    if (fs::exists(c.link)) fs::rename(c.link, aside);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(fs::exists(aside) ? aside : target, c.link);
    const std::string text = listing_text(*lib_);
    // Any refusal empties "installed" and sets the library's text. "jobs" is empty here only
    // because this test adds none.
    EXPECT_NE(text.find(R"("installed":[],"jobs":[],"error":")" + c.error + "\"}"),
              std::string::npos)
        << text;
    // The roots are still written after a scan failure, since detection succeeded.
    EXPECT_NE(text.find(R"("roots":{"BV":")"), std::string::npos);
    fs::remove(c.link);
    if (fs::exists(aside)) fs::rename(aside, c.link);
  }
  // Each case restored its entry, so the last check confirms that nothing was left behind.
  EXPECT_NE(listing_text(*lib_).find(R"("error":null)"), std::string::npos);

  // A root whose folder was replaced by a link no longer passes.
  fs::rename(bv_, bv_.string() + "-real");
  // The root path now resolves through a link to the real folder, and the listing reports
  // kFolderMovedText instead of scanning.
  fs::create_directory_symlink(bv_.string() + "-real", bv_);
  EXPECT_NE(listing_text(*lib_).find(std::string(R"("error":")") + std::string(kFolderMovedText)),
            std::string::npos);
}

TEST_F(Listing, SizesSaturate) {
  lumaret::State state;
  state.file_id = "f";
  state.release_id = "r";
  state.version = "v";
  // half is 2^63, or 9223372036854775808. After the first file the total is 2^63. For the second,
  // half exceeds max minus total, which is 2^63 minus 1, so the total is held at
  // 18446744073709551615.
  const std::uint64_t half = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  for (const char* p : {"content/h1", "content/h2"}) {
    write_file(bv_ / p, "x");
    state.files.push_back({p, half, std::string(64, 'a'), 0});
  }
  ASSERT_TRUE(lumaret::write_json_atomic(lumaret::state_path(bv_, "huge"), state));
  EXPECT_NE(listing_text(*lib_).find(R"("sizeBytes":18446744073709551615,)"), std::string::npos);
}

// A job folder whose job.json is JSON but no job manifest leaves the mod installed, and its
// release id, when it has one as a string, is still the one shown.
TEST_F(Listing, ReleaseIdOfAJobFileThatIsNoManifest) {
  lumaret::State state;
  state.file_id = "f";
  state.release_id = "from-state";
  state.version = "v";
  ASSERT_TRUE(lumaret::write_json_atomic(lumaret::state_path(bv_, "odd"), state));
  // This job.json is valid JSON without a manifest's fields, so the records mark it unreadable.
  // read_display_json still takes "from-job", which wins over the state's "from-state", and the
  // status stays installed.
  write_file(bv_ / ".lumaret/jobs/odd/job.json", R"({"releaseId":"from-job"})");
  const std::string text = listing_text(*lib_);
  EXPECT_NE(text.find(R"("modId":"odd","status":"installed","fileId":"f","version":"v",)"
                      R"("targetFileId":null,"releaseId":"from-job",)"),
            std::string::npos)
      << text;
}

// A picker that answers as the user would, and remembers what it was asked.
struct FakePicker {
  // nullopt plays the user cancelling the dialog. Any string plays the URL the user picked.
  std::optional<std::string> answer;
  std::vector<std::string> titles;
  platform::FolderPicker picker() {
    return [this](const std::string& title) -> Result<std::optional<std::string>> {
      titles.push_back(title);
      return answer;
    };
  }
};

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    // Only spaces and bytes of 0x80 or above are escaped, as %XX with uppercase hex. For example,
    // "My Games" becomes "My%20Games", and the byte 0xFF becomes "%FF".
    if (c == ' ' || byte >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(Listing, ChoosingTheFirstSimulatorsFolder) {
  FakePicker user;
  const fs::path chosen = home_.scratch() / "My Games/Brivano Velta";
  LibraryHome::make_bv_folder(chosen);
  {
    // A complete BV job and a running BV_EVO job. The running job blocks choosing a folder, even
    // for the other simulator. A successful choice later drops the complete job and keeps the
    // other one.
    MutexLock lock(lib_->jobs_mutex);
    LibraryJob finished;
    finished.phase = JobPhase::complete;
    lib_->jobs[{Simulator::bv, "old"}] = finished;
    LibraryJob evo_job;
    evo_job.simulator = Simulator::bv_evo;
    evo_job.phase = JobPhase::downloading;
    evo_job.running = true;
    lib_->jobs[{Simulator::bv_evo, "running"}] = evo_job;
  }
  auto choose = [&](std::optional<std::string> answer) {
    user.answer = std::move(answer);
    return select_game_folder(*lib_, Simulator::bv, user.picker());
  };
  auto error_of = [](const Result<std::optional<fs::path>>& r) {
    return r ? std::string("ok") : r.error().text;
  };

  // Cancelling is success with no folder, and the dialog's title is still recorded.
  auto cancelled = choose(std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(user.titles.back(), "Select the Brivano Velta installation folder");
  EXPECT_EQ(error_of(choose("https://example.com/games")), "URL is not a valid path");
  EXPECT_EQ(error_of(choose("file://otherhost/games")), "URL is not a valid path");
  EXPECT_EQ(error_of(choose(file_uri(home_.scratch()))), kSelectBvFolderText);
  // The Saved Games folder itself holds the second simulator's folder.
  LibraryHome::make_bv_folder(home_.proton_saved_games());
  // The Saved Games folder is now a valid first-simulator folder, but it contains the BV_EVO root,
  // so the separate-folders rule refuses it.
  EXPECT_EQ(error_of(choose(file_uri(home_.proton_saved_games()))), kSeparateFoldersText);
  // The folder is valid, but the running job makes the choice wait, and no configuration is
  // written.
  EXPECT_EQ(error_of(choose(file_uri(chosen))), kWaitForOperationText);
  EXPECT_FALSE(fs::exists(lib_->config_path));
  {
    MutexLock lock(lib_->jobs_mutex);
    lib_->jobs[{Simulator::bv_evo, "running"}].running = false;
  }
  fs::create_directories(chosen / ".lumaret/mods");
  // A link below the chosen folder's records is refused with the path given relative to that
  // folder.
  fs::create_symlink(home_.scratch(), chosen / ".lumaret/mods/x.json");
  EXPECT_EQ(error_of(choose(file_uri(chosen))),
            "Links and junctions are not supported: .lumaret/mods/x.json");
  fs::remove(chosen / ".lumaret/mods/x.json");

  auto done = choose(file_uri(chosen));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, chosen);
  // Only the chosen BV folder is saved. The detected BV_EVO root is not written to the
  // configuration.
  EXPECT_EQ(*read_file_capped(lib_->config_path, 4096), R"({"BV":")" + chosen.string() + "\"}");
  // The temporary file of the atomic write must not remain after the rename.
  EXPECT_FALSE(fs::exists(atomic_temp_path(lib_->config_path)));
  EXPECT_EQ(roots_of(*lib_).at(Simulator::bv), chosen);
  {
    MutexLock lock(lib_->jobs_mutex);
    EXPECT_EQ(lib_->jobs.size(), 1u);
    EXPECT_TRUE(lib_->jobs.contains({Simulator::bv_evo, "running"}));
  }
  // The next start finds it.
  auto again = home_.make_library();
  // A new library reads the saved choice. Its roots then hold only BV, and asking it for the
  // BV_EVO folder gives kStartEvoOnceText.
  EXPECT_EQ(roots_of(*again), (Roots{{Simulator::bv, chosen}}));
  auto folder = game_folder(*again, Simulator::bv);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, chosen);
  EXPECT_EQ(game_folder(*again, Simulator::bv_evo).error().text, kStartEvoOnceText);
}

TEST_F(Listing, TheSecondSimulatorsFolderIsDetectedNotChosen) {
  FakePicker user;
  auto lib = home_.make_library();
  // For the second simulator, the detected folder is returned. The picker is never shown and
  // nothing is saved.
  auto r = select_game_folder(*lib, Simulator::bv_evo, user.picker());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, evo_);
  EXPECT_TRUE(user.titles.empty());
  EXPECT_FALSE(fs::exists(lib->config_path));
}

TEST(Detection, TheSecondSimulatorWaitsForItsFirstStartThroughSteam) {
  // Before the game's first start its Proton prefix has no Saved Games folder: no folder elsewhere
  // stands in for it (the game would never read mods there), installs are refused with a text that
  // says what to do, and the folder is taken as soon as it appears, in the same run.
  LibraryHome home;
  // The prefix exists only up to steamuser, without the Saved Games folder that the game's first
  // start creates.
  fs::create_directories(home.library() / "steamapps/compatdata/200/pfx/drive_c/users/steamuser");
  auto lib = home.make_library();
  auto listing = list_library(*lib);
  EXPECT_EQ(listing.error, std::nullopt);
  EXPECT_EQ(listing.roots, (Roots{{Simulator::bv, home.bv_install()}}));
  lumaret::Manifest manifest;
  manifest.mod_id = "skin";
  manifest.file_id = "f1";
  manifest.entries.push_back({"skin.kspkg"});
  auto refused = begin_job(*lib, Simulator::bv_evo, manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kStartEvoOnceText);
  // The refusal is not ErrorCode::busy, so a caller does not wait for a free slot.
  EXPECT_NE(refused.error().code, ErrorCode::busy);  // no waiting for a free slot
  FakePicker user;
  EXPECT_EQ(select_game_folder(*lib, Simulator::bv_evo, user.picker()).error().text,
            kStartEvoOnceText);
  EXPECT_EQ(game_folder(*lib, Simulator::bv_evo).error().text, kStartEvoOnceText);
  // None of the refusals created the library's own data folder.
  EXPECT_FALSE(fs::exists(home.app_data()));

  home.make_proton_prefix();
  const fs::path evo = home.proton_saved_games() / "BVE/mods";
  // Once the prefix has its Saved Games folder, the same library accepts the job without a
  // restart, and the new root is detected.
  auto accepted = begin_job(*lib, Simulator::bv_evo, manifest);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->folder, evo);
  EXPECT_EQ(list_library(*lib).roots,
            (Roots{{Simulator::bv, home.bv_install()}, {Simulator::bv_evo, evo}}));

  // The prefix removed (the game uninstalled): its folder is let go, and looked for again.
  finish_job(*lib, Simulator::bv_evo, evo, "skin", {});
  // Removing the whole compatdata tree takes the prefix away. The next listing drops the BV_EVO
  // root.
  fs::remove_all(home.library() / "steamapps/compatdata");
  EXPECT_EQ(list_library(*lib).roots, (Roots{{Simulator::bv, home.bv_install()}}));
}

TEST(Detection, FindsSteamAsASnapWithTheOlderLibraryList) {
  // The Snap package's Steam, whose library list has the older form of numbered plain pairs; the
  // library it names holds the first simulator and the second one's Proton prefix.
  LibraryHome home;
  fs::remove_all(home.bv_install());
  const fs::path snap = home.home() / "snap/steam/common/.local/share/Steam";
  const fs::path library = home.scratch() / "SnapLibrary";
  // The older library list: top-level keys besides the numbered ones are ignored, and the number
  // "1" maps straight to a library path.
  write_file(snap / "steamapps/libraryfolders.vdf",
             "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n"
             "\t\"ContentStatsID\"\t\t\"-42\"\n\t\"1\"\t\t\"" +
                 library.string() + "\"\n}\n");
  // App 100's manifest names "BV Snap" as the folder below steamapps/common of that library.
  write_file(library / "steamapps/appmanifest_100.acf",
             "\"AppState\" { \"appid\" \"100\" \"installdir\" \"BV Snap\" }");
  LibraryHome::make_bv_folder(library / "steamapps/common/BV Snap");
  // The Proton prefix of app 200 lies in the same library, so the second simulator is found there
  // too.
  const fs::path saved_games =
      library / "steamapps/compatdata/200/pfx/drive_c/users/steamuser/Saved Games";
  fs::create_directories(saved_games);
  auto lib = home.make_library();
  ASSERT_TRUE(detect_game_folders(*lib));
  EXPECT_EQ(roots_of(*lib), (Roots{{Simulator::bv, library / "steamapps/common/BV Snap"},
                                   {Simulator::bv_evo, saved_games / "BVE/mods"}}));
}

TEST(Detection, AFolderWhosePathIsNotUtf8IsSkippedAndCannotBeChosen) {
  LibraryHome home;
  home.make_proton_prefix();
  fs::remove_all(home.bv_install());
  // The only installation lies in a library whose name is not valid UTF-8.
  const fs::path library = home.scratch() / "Lib\xff";
  // The second library's name holds the byte 0xFF, which is not valid UTF-8, so the game folder
  // below it cannot be written as JSON.
  write_file(home.steam() / "steamapps/libraryfolders.vdf",
             "\"libraryfolders\" { \"0\" { \"path\" \"" + home.library().string() +
                 "\" } \"1\" { \"path\" \"" + library.string() + "\" } }");
  write_file(library / "steamapps/appmanifest_100.acf",
             "\"AppState\" { \"installdir\" \"Brivano Velta\" }");
  const fs::path game = library / "steamapps/common/Brivano Velta";
  LibraryHome::make_bv_folder(game);
  auto lib = home.make_library();
  const fs::path evo = home.proton_saved_games() / "BVE/mods";
  const std::string expected =
      R"({"automaticRoots":true,"evoExternalLiveries":true,"roots":{"BV_EVO":")" + evo.string() +
      R"("},"installed":[],"jobs":[],"error":null})";
  ::testing::internal::CaptureStderr();
  // The listing is run twice, but the captured output holds the skip message once, with the byte
  // written as \xff.
  EXPECT_EQ(listing_text(*lib), expected);
  EXPECT_EQ(listing_text(*lib), expected);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "Skipped the game folder " + home.scratch().string() +
                       "/Lib\\xff/steamapps/common/Brivano Velta: its path is not valid UTF-8\n");

  FakePicker user;
  user.answer = file_uri(game);
  // Choosing that folder through the picker, with the byte sent as %FF, is refused. No
  // configuration is written and the roots are unchanged.
  auto chosen = select_game_folder(*lib, Simulator::bv, user.picker());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text, kNonUtf8FolderText);
  EXPECT_FALSE(fs::exists(lib->config_path));
  EXPECT_EQ(roots_of(*lib), (Roots{{Simulator::bv_evo, evo}}));
}

}  // namespace
}  // namespace bv::library
