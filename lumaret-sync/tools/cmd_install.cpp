// lumaret install --profile bv|evo|evo-saved --root DIR --mod ID --url URL --allow-host HOST
//                 [--allow-host HOST]... [--approve-all] MANIFEST.json
//
// Installs, updates, repairs or resumes the mod. Without --approve-all nothing is approved: an
// install that would take over another mod's files or overwrite local files is refused. With
// it, the preview's conflicts and unmanaged paths are approved, as the game library does after
// its review dialog. Nothing goes to standard output; download progress goes to standard error
// only when that is a terminal.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "cli.h"
#include "lumaret/install.h"
#include "lumaret/paths.h"
#include "lumaret/plan.h"

namespace lumaret::cli {
namespace {

// One progress line, redrawn in place at most a few times a second. Reports may arrive out of
// order from several download threads; the largest one counts.
class ProgressLine {
 public:
  void report(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    done_ = std::max(done_, done);
    const auto now = std::chrono::steady_clock::now();
    if (done_ < total && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done_ * 100 / total);
    std::fprintf(stderr, "\rdownloading: %3u%% of %llu bytes", percent,
                 static_cast<unsigned long long>(total));
    shown_ = true;
  }
  ~ProgressLine() {
    if (shown_) std::fputc('\n', stderr);
  }

 private:
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

// The install of `manifest` with the state read ahead. With --approve-all the install approves
// what its first plan finds, as a preview planned before it would list it.
int install_with(const Options& opts, const GameProfile& profile, const std::filesystem::path& root,
                 const std::string& mod, const Manifest& manifest, StateCache& state) {
  InstallRequest request;
  request.allowed_hosts = opts.values("--allow-host");
  request.approved_overwrites.emplace();
  std::optional<ProgressLine> progress;
  if (::isatty(STDERR_FILENO) == 1) {
    progress.emplace();
    request.progress = [&](std::uint64_t done, std::uint64_t total) {
      progress->report(done, total);
    };
  }
  auto result = install(profile, root, mod, manifest, opts.value("--url"), request, state,
                        opts.flag("--approve-all"));
  progress.reset();
  if (!result) return report(result.error());
  return kExitOk;
}

int run_install(std::span<const std::string> args) {
  auto opts = parse_options(args, {.required = {"--profile", "--root", "--mod", "--url"},
                                   .repeated = {"--allow-host"},
                                   .flags = {"--approve-all"},
                                   .positional = 1});
  if (!opts) return usage_error(opts.error());
  auto profile = profile_from_name(opts->value("--profile"));
  if (!profile) return usage_error(profile.error());
  if (!opts->has("--allow-host")) return usage_error(UsageError{"--allow-host is required"});
  const std::filesystem::path root = opts->value("--root");
  const std::string& mod = opts->value("--mod");

  // The installed state is read, and its files looked at, while the manifest is read and checked:
  // neither needs the other, and the install reads the state file and the files again if the
  // state file is no longer the file read here.
  StateCache state;
  if (is_valid_mod_id(mod)) state.read_ahead(*profile, root, mod);
  auto manifest = read_manifest_file(opts->positional()[0]);
  if (!manifest) return report(manifest.error());
  return install_with(*opts, *profile, root, mod, *manifest, state);
}

const Registrar reg{{"install",
                     "install --profile bv|evo|evo-saved --root DIR --mod ID --url URL "
                     "--allow-host HOST [--allow-host HOST]... [--approve-all] MANIFEST.json",
                     &run_install}};

}  // namespace
}  // namespace lumaret::cli
