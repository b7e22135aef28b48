#pragma once
// The background-update status: what the website shows through `updater_status`, and what
// updater.json keeps across runs. Both are the same compact JSON object with all eight keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "library/simulator.h"

namespace bv::updates {

// The enumerators follow the order of the JSON words below.
enum class UpdateOutcome { updated, deferred, skipped, failed };

// "Updated", "Deferred", "Skipped", "Failed": the names used in diagnostic lines.
[[nodiscard]] std::string_view outcome_name(UpdateOutcome outcome);

// One mod's result in a background pass.
struct ModResult {
  library::Simulator simulator = library::Simulator::bv;
  std::string mod_id;
  std::string version;  // the release the pass was updating the mod to
  UpdateOutcome outcome = UpdateOutcome::updated;
  std::optional<std::string> message;  // error or deferral text

  friend bool operator==(const ModResult&, const ModResult&) = default;
};

struct Status {
  bool enabled = true;
  std::optional<std::uint64_t> last_run;  // end of the last pass that did its work, Unix ms
  std::optional<std::string> last_error;  // what stopped that pass
  std::vector<ModResult> results;         // that pass's results, in the order produced
  // Not read back: every run starts with these as they are here.
  bool running = false;
  std::optional<std::uint64_t> next_run;     // planned start of the next pass, Unix ms
  std::optional<std::string> suspended;      // the account refusal that stopped updates
  std::optional<std::string> account_error;  // only filled in the result of updater_status

  friend bool operator==(const Status&, const Status&) = default;
};

// A text from a server (an error's detail, a version, a mod id) is kept and shown up to this many
// bytes: a few KiB tell everything a person reads, and no answer can grow updater.json or a
// diagnostic line without bound.
inline constexpr std::size_t kMaxServerTextBytes = 4096;

// `text` cut to kMaxServerTextBytes on a UTF-8 boundary, "…" marking the cut.
[[nodiscard]] std::string server_text(std::string_view text);

// A copy of `result` whose texts are cut as server_text cuts them.
[[nodiscard]] ModResult bounded_result(ModResult result);

// Reads the content of updater.json. Only `enabled` (true when absent), `lastRun`, `lastError`
// and `results` are taken; other keys are skipped. None when the text is not exactly one JSON
// object (trailing blanks and line breaks allowed), repeats a key that is read, or holds a
// result without `simulator`, `modId`, `version` or `outcome`, or with an unknown simulator or
// outcome word.
[[nodiscard]] std::optional<Status> read_status_file(std::string_view text);

// The compact JSON object, keys in declaration order.
[[nodiscard]] std::string status_json(const Status& status);

}  // namespace bv::updates

template <>
struct bv::json::Enum<bv::updates::UpdateOutcome> {
  static constexpr std::array<std::string_view, 4> words = {"updated", "deferred", "skipped",
                                                            "failed"};
};

template <>
struct bv::json::Record<bv::updates::ModResult> {
  using R = bv::updates::ModResult;
  static constexpr std::string_view name = "ModResult";
  static constexpr auto fields = std::tuple{
      field("simulator", &R::simulator), field("modId", &R::mod_id), field("version", &R::version),
      field("outcome", &R::outcome), field("message", &R::message)};
};

template <>
struct bv::json::Record<bv::updates::Status> {
  using S = bv::updates::Status;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields =
      std::tuple{field("enabled", &S::enabled),      field("lastRun", &S::last_run),
                 field("lastError", &S::last_error), field("results", &S::results),
                 field("running", &S::running),      field("nextRun", &S::next_run),
                 field("suspended", &S::suspended),  field("accountError", &S::account_error)};
};
