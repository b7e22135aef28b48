// The release manifest (the mod API's answer and the job's job.json) on any bytes, then its
// validation for every game profile. A manifest that reads must be written (whole and in pieces,
// the same text) and read back equal; validation must never change it.
#include "lumaret/manifest.h"
#include "fuzz_check.h"
#include "lumaret/validate.h"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bv::fuzz::as_text(data, size);
  auto manifest = lumaret::parse_manifest(text);
  if (!manifest) return 0;
  const std::string written = lumaret::write_manifest(*manifest);
  std::string pieces;
  lumaret::write_manifest(*manifest, [&](std::string_view piece) {
    pieces += piece;
    return true;
  });
  check(pieces == written, "manifest written in pieces differs", written);
  auto again = lumaret::parse_manifest(written);
  check(again && *again == *manifest, "written manifest does not read back equal", written);

  const lumaret::Manifest before = *manifest;
  for (const lumaret::GameProfile* profile :
       {&lumaret::BV_PROFILE, &lumaret::EVO_PROFILE, &lumaret::EVO_SAVED_GAMES_PROFILE}) {
    (void)lumaret::validate_manifest(*profile, manifest->mod_id, *manifest);
    (void)lumaret::validate_manifest(*profile, "mod-1", *manifest);
  }
  check(*manifest == before, "validation changed the manifest", written);
  return 0;
}
