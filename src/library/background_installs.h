#pragma once
// What the background updates ask of the library: the installed mods they may update, and an
// install that never asks the user and waits for the install slot instead of giving up. Both
// block; the update pass runs them on the blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "library/install_jobs.h"
#include "library/library.h"
#include "lumaret/error.h"
#include "lumaret/manifest.h"

namespace bv::library {

// How long a background install sleeps before it asks for the busy slot again.
inline constexpr std::chrono::seconds kSlotRetryInterval{5};

struct UpdatableMod {
  std::string mod_id;
  std::string installed_file_id;
  // Only for an interrupted install: the file the interrupted job was installing.
  std::optional<std::string> target_file_id;
  Simulator simulator = Simulator::bv;
  friend bool operator==(const UpdatableMod&, const UpdatableMod&) = default;
};

// Every installed mod (and every interrupted update of an installed one) in every game folder,
// in the order found. Failures are written to standard error and skip what failed; never fails.
[[nodiscard]] std::vector<UpdatableMod> list_installed_for_update(Library& library)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

// Installs the release as a job like the website's, with the review replaced by refusals: a
// take-over is Conflict, an overwrite of local files is Io with background_overwrite_text. While
// another job holds the slot it sleeps kSlotRetryInterval on the services' clock and asks again,
// without limit. Library refusals are Io with their text; the job's outcome is recorded as for
// any job, and the install's result returned.
[[nodiscard]] lumaret::Result<void> install_for_update(Library& library,
                                                       const InstallServices& services,
                                                       Simulator simulator,
                                                       const lumaret::Manifest& manifest,
                                                       const std::string& download_url)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

}  // namespace bv::library
