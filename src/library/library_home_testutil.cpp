/*
 * Sets up and tears down the fake home used by the library's tests, and wraps the engine's
 * command-line install and the building of small releases. The constructor records HOME and
 * XDG_DATA_HOME before pointing them into the temporary folder, and the destructor puts back each
 * recorded value or unsets a name that had none, so the environment changes last only as long as
 * the LibraryHome. The fake Steam layout has one readable library holding the first simulator and
 * one damaged installation whose listed library holds another valid installation.
 */
#include "library/library_home_testutil.h"

#include <fstream>
#include <stdexcept>

#include "peers_testutil.h"
#include "tool_testutil.h"

namespace bv::library::testutil {

namespace fs = std::filesystem;

namespace {

using lumaret::test::write_file;

}  // namespace

LibraryHome::LibraryHome() {
  // Both names are recorded before either is set, so the destructor can restore exactly what the
  // process had, including a variable that was never set at all.
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  fs::create_directories(home());
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);

  // Entry "1" lists app "100" (kBvAppId), and the manifest below gives its installdir, which is
  // the folder bv_install() names and make_bv_folder fills.
  write_file(steam() / "steamapps/libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam().string() +
                 "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library().string() +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"100\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
  write_file(library() / "steamapps/appmanifest_100.acf",
             "\"AppState\"\n{\n\t\"appid\"\t\t\"100\"\n\t\"installdir\"\t\t\"Brivano Velta\"\n}\n");
  make_bv_folder(bv_install());
  // A damaged file of another Steam installation: what it lists is never looked at.
  write_file(damaged_steam() / "steamapps/libraryfolders.vdf",
             "\"libraryfolders\" { \"0\" { \"path\" \"" + hidden_library().string() + "\" ");
  // The hidden library gets a matching manifest and a valid installation, so detection that read
  // the damaged listing would find a first-simulator folder there.
  write_file(hidden_library() / "steamapps/appmanifest_100.acf",
             "\"AppState\" { \"installdir\" \"Hidden\" }");
  make_bv_folder(hidden_library() / "steamapps/common/Hidden");
}

LibraryHome::~LibraryHome() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// These two entries are what validate_bv_folder requires of a first-simulator folder: the file
// "bvs.exe" and the folder "content".
void LibraryHome::make_bv_folder(const fs::path& dir) {
  fs::create_directories(dir / "content");
  write_file(dir / "bvs.exe", "MZ");
}

void LibraryHome::make_proton_prefix() const { fs::create_directories(proton_saved_games()); }

std::unique_ptr<Library> LibraryHome::make_library() const {
  // A failed create becomes an exception, so tests get the library directly; the Steam settings
  // carry the test app ids.
  auto made = Library::create(app_data(), kSteamSettings);
  if (!made) throw std::runtime_error(made.error().text);
  return std::move(*made);
}

std::string engine_install(const fs::path& scratch, const std::string& profile,
                           const fs::path& root, const lumaret::Manifest& manifest,
                           const std::string& archive, const std::string& mode) {
  // Each mod and file pair gets its own release folder under scratch, so installs of different
  // releases never overwrite each other's archive or manifest.
  const fs::path dir = scratch / ("release-" + manifest.mod_id + "-" + manifest.file_id);
  fs::create_directories(dir);
  lumaret::test::write_release({archive, manifest}, dir / "archive.bin", dir / "manifest.json");
  lumaret::test::RangeServer server(dir / "archive.bin");
  auto run = lumaret::test::run_tool(
      {"install", "--profile", profile, "--root", root.string(), "--mod", manifest.mod_id, "--url",
       server.url(mode), "--allow-host", "127.0.0.1", (dir / "manifest.json").string()},
      dir);
  return run.err;
}

lumaret::test::Release small_release(const std::string& mod_id,
                                     const std::vector<std::string>& files,
                                     const std::vector<std::string>& roots) {
  std::vector<lumaret::test::FileSpec> specs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Each file's content grows by ten dots per position, so the files differ in size: the third
    // file's text ends with twenty dots.
    specs.push_back({files[i], "content of " + files[i] + std::string(i * 10, '.')});
  }
  return lumaret::test::build_release(specs, mod_id, roots);
}

}  // namespace bv::library::testutil
