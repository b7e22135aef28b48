#include "lumaret/validate.h"

namespace lumaret {

Result<void> validate_manifest(const GameProfile&, std::string_view, const Manifest&) { return {}; }

Result<void> check_evo_sidecars(const GameProfile&, std::span<const std::string_view>,
                                std::span<const std::string_view>) {
  return {};
}

}  // namespace lumaret
