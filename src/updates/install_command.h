#pragma once
// The website's install command: the release's manifest and download ticket fetched from the mod
// API as the signed-in device, checked to match the request, and handed to the library's install
// jobs. It answers once the job has started; the page follows the job through the listing.
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/environment.h"
#include "base/result.h"
#include "library/install_jobs.h"
#include "library/library.h"
#include "net/url.h"

namespace bv::updates {

inline constexpr std::string_view kSignInToInstallText = "Sign in to install mods.";

struct InstallArgs {
  library::Simulator simulator = library::Simulator::bv;
  std::string mod_id;
  std::string release_id;
  std::optional<std::string> file_id;  // the file the page expects, when it names one
  bool resume = false;                 // only asks the ticket for a resumed download
};

// `api_base` is the environment's API origin (none for `local`). Rejections: kSignInToInstallText
// without an origin or a signed-in user (nothing is requested then); the display text of the API
// client's error; the job start's text. No library lock is held while the API is asked.
[[nodiscard]] Result<void> sync_install(account::Account& account, library::Library& library,
                                        const library::InstallServices& services,
                                        account::Environment environment,
                                        const std::optional<net::Url>& api_base,
                                        const InstallArgs& args);

}  // namespace bv::updates
