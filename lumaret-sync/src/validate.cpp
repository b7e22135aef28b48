/*
 * Checks a manifest before use. The id, format and size limits come first. Each entry's path is
 * then folded through PathFolds and must lie under the roots when there are any, be unique after
 * folding, carry a lower-case hex digest and have a byte range inside the archive. After that the
 * summed sizes are capped and the profile rules run. The overlap test comes last, once every range
 * has been checked. check_evo_sidecars applies the sidecar rule by itself to paths that it folds.
 */
#include "lumaret/validate.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumaret/paths.h"
#include "view_set.h"

namespace lumaret {
namespace {

Error bad(std::string text) { return Error::bad_manifest(std::move(text)); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  // Caps instead of wrapping, so sizes whose sum overflows 64 bits still exceed kMaxArchiveSize
  // rather than summing to a small number.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

bool range_ok(const Entry& e, uint64_t archive_size) {
  uint64_t end;
  // E.g. offset 90 and csize 20 end at 110, past an archive of 100 bytes, so the range fails.
  if (__builtin_add_overflow(e.offset, e.csize, &end) || end > archive_size) return false;
  // No compressed bytes can only stand for an empty file.
  if (e.csize == 0 && e.size != 0) return false;
  if (e.method == Method::Store && e.csize != e.size) return false;
  return true;
}

// The folded roots, for the test whether a folded path lies under one of them: the whole path
// or one of its "/"-bounded prefixes must be a root. Prefixes are looked up only at lengths that
// some root has, so a manifest with a few roots costs a few look-ups per entry, and one with
// 100000 roots never scans them all.
class RootSet {
 public:
  explicit RootSet(std::span<const std::string_view> folded_roots)
      : roots_(folded_roots.begin(), folded_roots.end()) {
    for (std::string_view r : folded_roots) {
      // A root of 2048 bytes or more is not marked, but has_length reports such lengths as present
      // anyway.
      if (r.size() < lengths_.size()) lengths_[r.size()] = true;
      longest_ = std::max(longest_, r.size());
    }
  }
  bool empty() const { return roots_.empty(); }
  // E.g. with the root "mods/a", "mods/a/b.txt" is covered by its prefix up to the '/' at index 6,
  // while "mods/ab" is not, since a prefix must end at a '/'.
  bool covers(std::string_view folded) const {
    if (has_length(folded.size()) && roots_.contains(folded)) return true;
    // No prefix longer than the longest root can be one.
    const size_t end = std::min(folded.size(), longest_ + 1);
    for (size_t i = 0; i < end; ++i) {
      if (folded[i] == '/' && has_length(i) && roots_.contains(folded.substr(0, i))) return true;
    }
    return false;
  }

 private:
  // Game paths are at most 512 bytes, but folding may lengthen them; longer roots are always
  // looked up.
  bool has_length(size_t n) const { return n >= lengths_.size() || lengths_[n]; }
  ViewSet roots_;
  std::array<bool, 2048> lengths_{};
  size_t longest_ = 0;
};

// The sidecar rule over paths already folded.
Result<void> sidecars_folded(std::span<const std::string_view> extra,
                             std::span<const std::string_view> names) {
  const ViewSet name_set(names.begin(), names.end());
  std::string partner;
  auto check = [&](std::string_view p) -> Result<void> {
    // Only top-level .json names are sidecars; e.g. "car.json" needs "car.kspkg" among `names`.
    // Paths of `extra` are checked but never serve as partners.
    if (p.find('/') != std::string_view::npos || p.size() < 5 || !p.ends_with(".json")) return {};
    partner.assign(p.substr(0, p.size() - 5));
    partner += ".kspkg";
    if (!name_set.contains(partner)) return fail(bad("unmatched EVO sidecar: " + std::string(p)));
    return {};
  };
  for (std::string_view p : extra) {
    if (auto r = check(p); !r) return r;
  }
  for (std::string_view p : names) {
    if (auto r = check(p); !r) return r;
  }
  return {};
}

constexpr std::string_view kLiveryText = "expected one external livery and at most one SavedCar";

Result<void> livery_rule(const Manifest& m, std::span<const std::string_view> folded_entries,
                         std::span<const std::string_view> folded_roots) {
  size_t first = m.entries.size();
  std::optional<std::string_view> folder;
  // `first` keeps the index of the first entry that names a livery folder; it stays at the end
  // when none does.
  for (size_t i = 0; i < m.entries.size() && !folder; ++i) {
    folder = external_livery_folder(m.entries[i].path);
    if (folder) first = i;
  }
  if (!folder) return fail(bad("external livery requires external_livery.json"));
  // Folded like the entries, so lies_under compares paths in the same form.
  const std::string livery = fold_path(*folder);
  // Any later entry that names a livery folder fails.
  for (size_t i = first + 1; i < m.entries.size(); ++i) {
    if (external_livery_folder(m.entries[i].path)) return fail(bad(std::string(kLiveryText)));
  }
  size_t outside = 0;
  for (std::string_view p : folded_entries) {
    // At most one entry may lie outside the livery folder; the second one fails.
    if (!lies_under(p, livery) && ++outside > 1) return fail(bad(std::string(kLiveryText)));
  }
  for (std::string_view p : folded_entries) {
    // No entry under externalliveries/ may belong to another livery.
    if (p.starts_with("externalliveries/") && !lies_under(p, livery)) {
      return fail(bad(std::string(kLiveryText)));
    }
  }
  if (!folded_roots.empty()) {
    const ViewSet entry_set(folded_entries.begin(), folded_entries.end());
    for (std::string_view r : folded_roots) {
      // Each root must itself be one of the folded entry paths.
      if (!entry_set.contains(r)) return fail(bad(std::string(kLiveryText)));
    }
  }
  return {};
}

Result<void> overlap_test(const Manifest& m) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(m.entries.size());
  for (const Entry& e : m.entries) {
    if (e.csize > 0) ranges.emplace_back(e.offset, e.offset + e.csize);
  }
  // Archives are usually written in entry order, so the ranges often come sorted already.
  if (!std::is_sorted(ranges.begin(), ranges.end())) std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Ranges are half-open: [0,10) and [10,20) touch and pass, while [0,10) and [5,15) fail.
    if (ranges[i].first < ranges[i - 1].second) {
      return fail(bad("entries overlap in the archive"));
    }
  }
  return {};
}

}  // namespace

Result<void> validate_manifest(const GameProfile& profile, std::string_view mod_id,
                               const Manifest& m) {
  if (!is_valid_mod_id(mod_id)) return fail(bad("bad mod id " + std::string(mod_id)));
  if (m.format != 1) return fail(bad("unsupported format " + std::to_string(m.format)));
  if (m.mod_id != mod_id) return fail(bad("manifest is for " + m.mod_id));
  // Bounded before any folding, so an oversized manifest is rejected without per-entry work.
  if (m.entries.size() > kMaxEntries || m.roots.size() > kMaxEntries ||
      m.archive_size > kMaxArchiveSize) {
    return fail(bad("manifest too large"));
  }

  PathFolds folds;
  std::vector<std::string_view> folded_roots;
  folded_roots.reserve(m.roots.size());
  for (const std::string& root : m.roots) {
    auto folded = folds.check(profile, root);
    if (!folded) return fail(std::move(folded.error()));
    folded_roots.push_back(*folded);
  }
  const RootSet root_set(folded_roots);

  std::vector<std::string_view> folded_entries;
  folded_entries.reserve(m.entries.size());
  ViewSet seen(m.entries.size());
  uint64_t total = 0;
  for (const Entry& e : m.entries) {
    auto folded = folds.check(profile, e.path);
    if (!folded) return fail(std::move(folded.error()));
    std::string_view f = folded_entries.emplace_back(*folded);
    if (!root_set.empty() && !root_set.covers(f)) {
      return fail(bad(e.path + " is outside the roots"));
    }
    // Duplicates are judged after folding, so two paths that fold to the same text clash.
    if (!seen.insert(f)) return fail(bad("duplicate path " + e.path));
    if (!e.sha256.is_lower_hex()) return fail(bad("bad sha256 for " + e.path));
    total = saturating_add(total, e.size);
    if (!range_ok(e, m.archive_size)) return fail(bad("bad byte range for " + e.path));
  }
  // saturating_add keeps the total from wrapping below this limit.
  if (total > kMaxArchiveSize) return fail(bad("manifest too large"));

  if (is_evo_saved_games_profile(profile)) {
    if (auto r = livery_rule(m, folded_entries, folded_roots); !r) return r;
  }
  if (is_evo_profile(profile)) {
    // Roots are passed as `extra`, so a top-level .json root also needs a .kspkg entry.
    if (auto r = sidecars_folded(folded_roots, folded_entries); !r) return r;
  }
  // Runs last, when range_ok has passed every entry, so offset + csize cannot overflow there.
  return overlap_test(m);
}

Result<void> check_evo_sidecars(const GameProfile& profile,
                                std::span<const std::string_view> extra_paths,
                                std::span<const std::string_view> file_paths) {
  if (!is_evo_profile(profile)) return {};
  PathFolds folds;
  auto fold_all = [&](std::span<const std::string_view> paths) {
    std::vector<std::string_view> out;
    out.reserve(paths.size());
    for (std::string_view p : paths) out.push_back(folds.fold(p));
    return out;
  };
  const std::vector<std::string_view> extra = fold_all(extra_paths);
  const std::vector<std::string_view> names = fold_all(file_paths);
  return sidecars_folded(extra, names);
}

}  // namespace lumaret
