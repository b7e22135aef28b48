#pragma once
// The website's uninstall and cancel of one mod of one simulator. Both run on a blocking thread
// and answer with success or a refusal text; the effects show in the next library listing.
#include <string_view>

#include "base/result.h"
#include "library/library.h"

namespace bv::library {

inline constexpr std::string_view kWaitForCurrentOperationText =
    "Wait for the current library operation to finish.";

// Removes the mod through the engine from the folder that holds its state, holding the roots
// lock and then the jobs lock throughout; refused while any job runs. A mod with no state
// anywhere only loses its job entry. The job entry goes once the engine succeeded.
[[nodiscard]] Result<void> uninstall_mod(Library& library, Simulator simulator,
                                         std::string_view mod_id)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

// A running job gets its cancel flag set and its discard mark replaced by `discard`, and ends on
// its own. Otherwise, with `discard`, the mod's job folder is removed (refused while a commit is
// pending) and the job entry forgotten; without, nothing changes.
[[nodiscard]] Result<void> cancel_job(Library& library, Simulator simulator,
                                      std::string_view mod_id, bool discard)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

}  // namespace bv::library
