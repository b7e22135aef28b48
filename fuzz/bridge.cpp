// The bridge's argument reading and its permission check on any bytes. The first byte picks the
// command (and whether its payload is raw bytes); then come a window label, the calling frame's
// origin and the payload, one per line. Arguments that are extracted must be the ones of the
// command's row; a command is allowed only for a capability that lists it and whose label
// pattern matches (compared with a plain glob reading of the patterns).
#include <functional>

#include "fuzz_check.h"
#include "shell/invoke.h"
#include "shell/permissions.h"

using bv::fuzz::check;

namespace {

// "*" matches any run of characters; everything else itself.
bool glob(std::string_view pattern, std::string_view text) {
  std::vector<bool> row(text.size() + 1, false), next(text.size() + 1);
  row[0] = true;
  for (char p : pattern) {
    std::fill(next.begin(), next.end(), false);
    for (size_t i = 0; i <= text.size(); ++i) {
      if (p == '*') {
        next[i] = row[i] || (i > 0 && next[i - 1]);
      } else if (i > 0 && row[i - 1] && text[i - 1] == p) {
        next[i] = true;
      }
    }
    row.swap(next);
  }
  return row[text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = bv::shell::command_table();
  const bv::shell::CommandSpec& spec = table[data[0] % table.size()];
  const bool bytes_payload = data[0] >= 128;
  const auto parts = bv::fuzz::split(bv::fuzz::as_text(data + 1, size - 1), 3);
  const std::string_view label = parts[0], origin = parts[1];
  const std::string payload(parts[2]);

  auto args = bv::shell::extract_args(spec, payload, bytes_payload);
  if (args) {
    for (const auto& arg : spec.args) {
      switch (arg.type) {
        case bv::shell::ArgType::string:
          (void)args->string(arg.key);
          break;
        case bv::shell::ArgType::simulator:
          check(bv::library::wire_value(args->simulator(arg.key)) == "BV" ||
                    bv::library::wire_value(args->simulator(arg.key)) == "BV_EVO",
                "a simulator other than BV and BV_EVO", payload);
          break;
        case bv::shell::ArgType::optional_string:
          (void)args->optional_string(arg.key);
          break;
        case bv::shell::ArgType::boolean:
          (void)args->boolean(arg.key);
          break;
        case bv::shell::ArgType::environment:
          (void)args->environment(arg.key);
          break;
      }
    }
  } else {
    check(args.error().text.starts_with("invalid args `"), "another kind of argument failure",
          args.error().text);
  }

  for (std::string_view command : {spec.name, label}) {
    if (!bv::shell::check_permission(command, label, origin)) continue;
    check(bv::shell::find_command(command) != nullptr, "an unknown command allowed", command);
    bool listed = false;
    for (const auto& capability : bv::shell::capabilities()) {
      const bool has_command = std::find(capability.commands.begin(), capability.commands.end(),
                                         command) != capability.commands.end();
      for (const auto& pattern : capability.labels) {
        check(bv::shell::label_matches(pattern, label) == glob(pattern, label),
              "label pattern read otherwise", pattern + " ~ " + std::string(label));
        listed = listed || (has_command && glob(pattern, label));
      }
    }
    check(listed, "allowed without a capability that lists it for the label", command);
  }
  return 0;
}
