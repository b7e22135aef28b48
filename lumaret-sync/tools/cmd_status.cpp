// lumaret status --root DIR --mod ID
// Prints the mod's condition as compact JSON: {"status":NAME} followed by the fields that the
// condition carries ("fileId", "version"; for an interrupted install "fileId" when a state
// exists and "targetFileId").
#include <cstdio>
#include <string>
#include <variant>

#include "cli.h"
#include "json/value.h"
#include "lumaret/status.h"

namespace lumaret::cli {
namespace {

void add(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  bv::json::write_string(out, key);
  out += ':';
  bv::json::write_string(out, value);
}

std::string status_json(const ModStatus& status) {
  std::string out = "{\"status\":";
  bv::json::write_string(out, mod_status_name(status));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, mod_status_kind::Interrupted>) {
          if (s.file_id) add(out, "fileId", *s.file_id);
          add(out, "targetFileId", s.target_file_id);
        } else if constexpr (!std::is_same_v<S, mod_status_kind::NotInstalled>) {
          add(out, "fileId", s.file_id);
          add(out, "version", s.version);
        }
      },
      status);
  out += '}';
  return out;
}

int run_status(std::span<const std::string> args) {
  auto opts = parse_options(args, {.required = {"--root", "--mod"}});
  if (!opts) return usage_error(opts.error());
  auto status = mod_status(opts->value("--root"), opts->value("--mod"));
  if (!status) return report(status.error());
  std::puts(status_json(*status).c_str());
  return kExitOk;
}

const Registrar reg{{"status", "status --root DIR --mod ID", &run_status}};

}  // namespace
}  // namespace lumaret::cli
