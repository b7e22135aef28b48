/*
 * Converts the updater status to and from JSON. status_json writes all eight fields, while
 * read_status_file reads back only the four that persist, through a private record type. The file
 * also names outcomes and cuts server texts to kMaxServerTextBytes.
 */
#include "updates/status.h"

#include <cstddef>

#include "base/utf8.h"

namespace bv::updates {

namespace {

// The part of the status that survives a restart, as it is read back.
struct StoredStatus {
  // Defaults apply when a key is absent: enabled and results are optional fields, so they stay
  // true and empty.
  bool enabled = true;
  std::optional<std::uint64_t> last_run;
  std::optional<std::string> last_error;
  std::vector<ModResult> results;
};

}  // namespace

}  // namespace bv::updates

template <>
struct bv::json::Record<bv::updates::StoredStatus> {
  using S = bv::updates::StoredStatus;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields =
      std::tuple{optional_field("enabled", &S::enabled), field("lastRun", &S::last_run),
                 field("lastError", &S::last_error), optional_field("results", &S::results)};
};

namespace bv::updates {

std::string_view outcome_name(UpdateOutcome outcome) {
  static constexpr std::array<std::string_view, 4> names = {"Updated", "Deferred", "Skipped",
                                                            "Failed"};
  // Indexes by the enumerator's value, so the names must stay in enum order; for example, failed
  // is the fourth enumerator and takes index 3.
  return names[static_cast<std::size_t>(outcome)];
}

std::string server_text(std::string_view text) { return utf8_truncate(text, kMaxServerTextBytes); }

ModResult bounded_result(ModResult result) {
  // Only over-long texts are replaced, so shorter ones come back unchanged without going through
  // utf8_truncate.
  if (result.mod_id.size() > kMaxServerTextBytes) result.mod_id = server_text(result.mod_id);
  if (result.version.size() > kMaxServerTextBytes) result.version = server_text(result.version);
  if (result.message && result.message->size() > kMaxServerTextBytes) {
    result.message = server_text(*result.message);
  }
  return result;
}

std::optional<Status> read_status_file(std::string_view text) {
  // The record reader also takes the array form of a record; the file must be an object.
  std::size_t start = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank text is refused here too, because npos means there is no non-blank
  // character.
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  auto stored = json::read<StoredStatus>(text);
  if (!stored) return std::nullopt;
  Status status;
  // Fields that are not stored keep their Status defaults, so running is false and nextRun,
  // suspended and accountError are none.
  status.enabled = stored->enabled;
  status.last_run = stored->last_run;
  status.last_error = std::move(stored->last_error);
  status.results = std::move(stored->results);
  return status;
}

std::string status_json(const Status& status) { return json::write(status); }

}  // namespace bv::updates
