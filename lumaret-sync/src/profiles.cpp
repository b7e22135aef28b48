/*
 * Decides which relative paths each game profile may write: a fixed set of top-level folders for
 * one, a few root files plus OEM branding textures for another, and livery and saved-car files
 * under the saved-games root. split_pieces breaks a path at "/", and the number of pieces it
 * reports chooses which layout rule applies. Saved-car names must end in an underscore, a dashed
 * hex UUID and a fixed suffix. external_livery_folder maps a livery JSON path to its folder,
 * comparing names without regard to ASCII case.
 */
#include "lumaret/profiles.h"

#include <array>
#include <cstddef>

#include "base/ascii.h"

namespace lumaret {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Splits at every "/" into at most N pieces; returns the number of pieces found, which is
// larger than N when the path has more.
template <size_t N>
size_t split_pieces(std::string_view path, std::array<std::string_view, N>& out) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Pieces past N are counted but not stored, so a count above N shows the path is too deep.
    // Adjacent slashes give empty pieces: "a//b" gives 3 with out[1] empty.
    if (count < N) out[count] = piece;
    ++count;
    // A trailing slash still yields a last, empty piece: "a/" gives 2.
    if (slash == std::string_view::npos) return count;
    start = slash + 1;
  }
}

constexpr std::string_view kSavedCarSuffix = ".carfinalstatewithconsumable";

// Uses the last underscore, so the car name may itself hold underscores.
// "car_01234567-89ab-cdef-0123-456789abcdef.carfinalstatewithconsumable" passes; a stem starting
// with "_" fails because underscore == 0.
bool is_saved_car_name(std::string_view name) {
  if (!ends_with(name, kSavedCarSuffix)) return false;
  std::string_view stem = name.substr(0, name.size() - kSavedCarSuffix.size());
  size_t underscore = stem.rfind('_');
  if (underscore == std::string_view::npos || underscore == 0) return false;
  std::string_view uuid = stem.substr(underscore + 1);
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? uuid[i] != '-' : !is_hex(uuid[i])) return false;
  }
  return true;
}

}  // namespace

// A prefix test only: any depth under the five folders passes, but a bare "content" without its
// slash does not.
bool bv_allows(std::string_view p) {
  for (std::string_view prefix :
       {"content/", "apps/", "extension/", "system/", "reshade-presets/"}) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

bool evo_allows(std::string_view p) {
  if (p.find('/') == std::string_view::npos) {
    return ends_with(p, ".kspkg") || ends_with(p, ".json");
  }
  std::array<std::string_view, 5> c;
  if (split_pieces(p, c) != 5) return false;
  if (c[0] != "uiresources" || c[1] != "branding" || c[2] != "oem" || c[3].empty()) return false;
  return c[4] == "logo.texture" || c[4] == "badge.texture" || c[4] == "logo.texturemips" ||
         c[4] == "badge.texturemips";
}

bool evo_saved_games_allows(std::string_view p) {
  std::array<std::string_view, 5> c;
  // Matching here is exact and case-sensitive, unlike external_livery_folder. Four pieces put
  // savedcars directly under profiledata/opendata; five put a non-empty folder between profiledata
  // and opendata.
  switch (split_pieces(p, c)) {
    case 3:
      return c[0] == "externalliveries" && !c[1].empty() &&
             (c[2] == "external_livery.json" || ends_with(c[2], ".png"));
    case 4:
      return c[0] == "profiledata" && c[1] == "opendata" && c[2] == "savedcars" &&
             is_saved_car_name(c[3]);
    case 5:
      return c[0] == "profiledata" && !c[1].empty() && c[2] == "opendata" && c[3] == "savedcars" &&
             is_saved_car_name(c[4]);
    default:
      return false;
  }
}

std::optional<std::string_view> external_livery_folder(std::string_view path) {
  size_t first = path.find('/');
  size_t last = path.rfind('/');
  // At least two slashes are needed, so a JSON file directly inside the livery root gives nothing.
  // "ExternalLiveries/a/external_livery.json" gives "ExternalLiveries/a", a view into the caller's
  // text.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  if (!bv::ascii_equal_ignoring_case(path.substr(0, first), "ExternalLiveries"))
    return std::nullopt;
  if (!bv::ascii_equal_ignoring_case(path.substr(last + 1), "external_livery.json"))
    return std::nullopt;
  return path.substr(0, last);
}

}  // namespace lumaret
