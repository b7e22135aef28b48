#include "updates/updater.h"

#include "account/account.h"
#include "base/diag.h"
#include "base/file.h"
#include "updates/schedule.h"

namespace bv::updates {

namespace fs = std::filesystem;

Updater::Updater(fs::path status_path, Status status)
    : status_path(std::move(status_path)), status(std::move(status)) {}

Result<std::unique_ptr<Updater>> Updater::create(const fs::path& app_data_dir) {
  if (!app_data_dir.is_absolute()) {
    return fail("the application data folder is not an absolute path", ErrorCode::invalid_input);
  }
  fs::path path = app_data_dir / kStatusFile;
  Status status;
  // A file kept behind a link is read, and later written, through it.
  if (auto text = read_file_capped(path, kMaxStatusBytes, {.follow_link = true})) {
    if (auto stored = read_status_file(*text)) status = std::move(*stored);
  }
  // Whatever the file says, these start afresh in every run.
  status.running = false;
  status.next_run.reset();
  status.suspended.reset();
  status.account_error.reset();
  return std::make_unique<Updater>(std::move(path), std::move(status));
}

bool Updater::should_skip() {
  bv::MutexLock lock(status_mutex);
  return !status.enabled || status.suspended.has_value();
}

void Updater::save_status() {
  const std::string text = status_json(status);
  // A file the next start could not read would count as none there, and turn background updates
  // back on against the user's choice: what would not read back is not written.
  if (text.size() > kMaxStatusBytes || !read_status_file(text)) {
    diag("Could not save the background update status: it would not read back ({} bytes)",
         text.size());
    return;
  }
  if (auto written = write_file_atomic(status_path, text, {.follow_link = true}); !written) {
    diag("Could not save the background update status: {}", written.error().text);
  }
}

std::uint64_t Updater::now_unix_ms() const { return unix_millis(wall_clock()); }

std::chrono::milliseconds Updater::finish_pass(const std::optional<account::UpdaterError>& error,
                                               std::vector<ModResult> results) {
  const auto delay = next_delay(error);
  const std::uint64_t now = now_unix_ms();
  bv::MutexLock lock(status_mutex);
  status.running = false;
  status.last_run = now;
  // Every text here may come from a server; each is kept only up to a few KiB.
  status.results.clear();
  status.results.reserve(results.size());
  for (ModResult& result : results) status.results.push_back(bounded_result(std::move(result)));
  status.last_error = error ? std::optional<std::string>(server_text(error->text())) : std::nullopt;
  if (error && error->kind() == account::UpdaterError::Kind::AccountRefused) {
    status.suspended = server_text(error->text());
  }
  save_status();
  return delay;
}

Status updater_status(Updater& updater, const account::Account& account) {
  Status copy;
  {
    bv::MutexLock lock(updater.status_mutex);
    copy = updater.status;
  }
  copy.account_error = account.sign_in_error();
  return copy;
}

void updater_set_enabled(Updater& updater, bool enabled) {
  bv::MutexLock lock(updater.status_mutex);
  updater.status.enabled = enabled;
  updater.save_status();
  if (enabled) updater.run_now.notify_one();
}

Result<void> updater_run_now(Updater& updater) {
  {
    bv::MutexLock lock(updater.status_mutex);
    if (updater.status.suspended) return fail(*updater.status.suspended, ErrorCode::unavailable);
  }
  updater.run_now.notify_one();
  return {};
}

Result<std::string> updater_status_command(Updater& updater, const account::Account& account) {
  return status_json(updater_status(updater, account));
}

Result<std::string> updater_set_enabled_command(Updater& updater, bool enabled) {
  updater_set_enabled(updater, enabled);
  return std::string("null");
}

Result<std::string> updater_run_now_command(Updater& updater) {
  if (auto woken = updater_run_now(updater); !woken) return std::unexpected(woken.error());
  return std::string("null");
}

}  // namespace bv::updates
