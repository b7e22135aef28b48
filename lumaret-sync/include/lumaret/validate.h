#pragma once
// Manifest validation: ties a manifest to the requested mod, bounds its counts and sizes,
// holds every path to the profile's rules and makes the entries consistent with each other and
// with the archive. Reads nothing but its arguments, stops at the first failure and never
// changes the manifest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/profiles.h"

namespace lumaret {

inline constexpr size_t kMaxEntries = 100000;            // also roots, state files, displaced
inline constexpr uint64_t kMaxArchiveSize = 1ull << 36;  // 64 GiB, also the total of sizes

// Nothing, or the first failure: BadManifest "bad mod id {}", "unsupported format {}",
// "manifest is for {}", "manifest too large", "{} is outside the roots", "duplicate path {}",
// "bad sha256 for {}", "bad byte range for {}", "external livery requires
// external_livery.json", "expected one external livery and at most one SavedCar",
// "unmatched EVO sidecar: {}", "entries overlap in the archive"; or the error of
// check_game_path for the first refused root or entry path, unchanged.
[[nodiscard]] Result<void> validate_manifest(const GameProfile& profile, std::string_view mod_id,
                                             const Manifest& manifest);

// The EVO sidecar rule (does nothing unless `profile` is EVO_PROFILE): every top-level
// "*.json" among the extra paths and the file paths needs "*.kspkg" among the file paths,
// compared folded. BadManifest "unmatched EVO sidecar: {folded path}".
//   manifest form: extra = roots, files = entry paths;
//   commit form:   extra = state roots + rename targets + delete paths,
//                  files = state files + displaced + delete paths;
//   state form:    extra = roots, files = files + displaced.
[[nodiscard]] Result<void> check_evo_sidecars(const GameProfile& profile,
                                              std::span<const std::string_view> extra_paths,
                                              std::span<const std::string_view> file_paths);

}  // namespace lumaret
