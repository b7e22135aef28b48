#pragma once
// For the library's tests: a home folder of its own (HOME and XDG_DATA_HOME point into it for the
// test's life) with a fake Steam installation, and game folders filled by the engine's
// command-line tool installing from the range server.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "library/library.h"
#include "lumaret/manifest.h"
#include "release_testutil.h"

namespace bv::library::testutil {

inline constexpr const char* kBvAppId = "100";
inline constexpr const char* kEvoAppId = "200";
inline const SteamSettings kSteamSettings{kBvAppId, "brivanovelta", kEvoAppId};

class LibraryHome {
 public:
  LibraryHome();
  ~LibraryHome();
  LibraryHome(const LibraryHome&) = delete;
  LibraryHome& operator=(const LibraryHome&) = delete;

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path app_data() const { return home() / ".local/share/com.test.app"; }
  // $XDG_DATA_HOME/Steam, whose libraryfolders.vdf lists it and `library()`.
  std::filesystem::path steam() const { return home() / ".local/share/Steam"; }
  std::filesystem::path library() const { return tmp_.path() / "SteamLibrary"; }
  // ~/.steam/root, whose libraryfolders.vdf is damaged; it lists `hidden_library()`.
  std::filesystem::path damaged_steam() const { return home() / ".steam/root"; }
  std::filesystem::path hidden_library() const { return tmp_.path() / "Hidden"; }
  // The first simulator as the app manifest in `library()` names it.
  std::filesystem::path bv_install() const { return library() / "steamapps/common/Brivano Velta"; }
  std::filesystem::path proton_saved_games() const {
    return library() / "steamapps/compatdata/200/pfx/drive_c/users/steamuser/Saved Games";
  }
  const std::filesystem::path& scratch() const { return tmp_.path(); }

  // Makes `dir` look like an installation of the first simulator.
  static void make_bv_folder(const std::filesystem::path& dir);
  // Creates the second simulator's Proton prefix in `library()`, with its Saved Games folder, as
  // the game's first start does.
  void make_proton_prefix() const;

  [[nodiscard]] std::unique_ptr<Library> make_library() const;

 private:
  bv::testutil::TempDir tmp_{"bv-library"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Installs a release through `lumaret install` from a range server that serves its archive. With
// mode "403" the download is refused and the install stays interrupted. Returns the tool's
// standard error (empty on success).
std::string engine_install(const std::filesystem::path& scratch, const std::string& profile,
                           const std::filesystem::path& root, const lumaret::Manifest& manifest,
                           const std::string& archive, const std::string& mode = "ok");

// A release of `files` (each with a few bytes of content) for `mod_id`.
lumaret::test::Release small_release(const std::string& mod_id,
                                     const std::vector<std::string>& files,
                                     const std::vector<std::string>& roots = {});

}  // namespace bv::library::testutil
