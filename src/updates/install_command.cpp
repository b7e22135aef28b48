/*
 * Carries out the website's install command. It refuses early without an API origin or a signed-in
 * user, fetches the release, and starts an install job with the manifest's own file id.
 */
#include "updates/install_command.h"

#include "account/sign_in.h"
#include "library/install_review.h"
#include "updates/mod_api.h"

namespace bv::updates {

Result<void> sync_install(account::Account& account, library::Library& library,
                          const library::InstallServices& services,
                          account::Environment environment, const std::optional<net::Url>& api_base,
                          const InstallArgs& args) {
  // The `local` environment has no origin, so it is refused like a signed-out user.
  if (!api_base) return fail(std::string(kSignInToInstallText), ErrorCode::refused);
  if (!account::signed_in_user(account, environment)) {
    return fail(std::string(kSignInToInstallText), ErrorCode::refused);
  }
  auto release = fetch_release(account, environment, *api_base, args.mod_id, args.release_id,
                               args.file_id, args.resume);
  // The API client's error is turned into its display text.
  if (!release) return std::unexpected(to_error(release.error()));
  // Copied before the manifest is moved, because argument evaluation order is unspecified and the
  // moved-from string could be read otherwise.
  const std::string file_id = release->manifest.file_id;
  return library::start_install_job(library, services, args.simulator, std::move(release->manifest),
                                    file_id, std::move(release->download_url));
}

}  // namespace bv::updates
