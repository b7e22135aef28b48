#include "library/library.h"

#include <cerrno>

#include "base/file.h"
#include "json/json.h"
#include "library/game_paths.h"

namespace bv::library {

namespace fs = std::filesystem;

Result<Roots> parse_game_folders(std::string_view text) {
  // The record binder has no maps keyed by an enumeration, so this walks the object with the
  // reader's own steps to keep its failure texts and positions.
  json::detail::Reader r(text);
  Roots roots;
  bool ok = true;
  int c = r.peek_ws();
  if (c < 0) {
    ok = r.fail_peek(std::string(json::detail::kEofValue));
  } else if (c != '{') {
    ok = r.invalid_type("a map");
  } else if (!r.enter()) {
    ok = false;
  } else {
    r.eat();
    bool first = true;
    for (;;) {
      int k = r.next_key(first);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      std::string_view key;
      if (!r.read_key(key)) {
        ok = false;
        break;
      }
      std::optional<Simulator> simulator = parse_simulator(key);
      if (!simulator) {
        ok = r.fail("unknown variant `" + std::string(key) + "`, expected " +
                    json::detail::one_of(json::Enum<Simulator>::words));
        break;
      }
      std::string path;
      if (!r.expect_colon() || !r.read_string(path)) {
        ok = false;
        break;
      }
      roots[*simulator] = fs::path(std::move(path));
    }
    r.leave();
    ok = r.end_map(ok);
  }
  if (ok && !r.at_end()) ok = r.fail_peek("trailing characters");
  if (!ok) return fail(r.error().text());
  return roots;
}

Library::Library(fs::path config_path, Roots roots)
    : config_path(std::move(config_path)), roots(std::move(roots)) {}

Result<std::unique_ptr<Library>> Library::create(const fs::path& app_data_dir) {
  if (!app_data_dir.is_absolute()) {
    return fail("the application data folder is not an absolute path");
  }
  fs::path config_path = app_data_dir / kGameFoldersFile;
  Roots roots;
  auto text = read_file_capped(config_path, kMaxGameFoldersBytes);
  if (text) {
    auto parsed = parse_game_folders(*text);
    if (!parsed) return std::unexpected(parsed.error());
    roots = std::move(*parsed);
  } else if (text.error().os_code != ENOENT) {
    return std::unexpected(text.error());
  }
  roots.erase(Simulator::bv_evo);
  std::erase_if(roots, [](const auto& entry) { return !check_game_folder(entry.second); });
  return std::make_unique<Library>(std::move(config_path), std::move(roots));
}

bool Library::is_busy() {
  std::lock_guard lock(jobs_mutex);
  for (const auto& [key, job] : jobs) {
    if (job.running) return true;
  }
  return false;
}

}  // namespace bv::library
