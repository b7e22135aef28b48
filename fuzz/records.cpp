// The install records on any bytes: the first byte picks the state or the commit record (the
// job record is the manifest, fuzzed apart). A record that reads is written whole and in pieces
// (the same text) and reads back equal; a state then goes through its checks for each profile.
#include "lumaret/records.h"
#include "fuzz_check.h"

using bv::fuzz::check;

namespace {

template <class T, class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto record = parse(text, lumaret::TextForget{});
  if (!record) return;
  const std::string written = write(*record);
  std::string pieces;
  write(*record, [&](std::string_view piece) {
    pieces += piece;
    return true;
  });
  check(pieces == written, "record written in pieces differs", written);
  auto again = parse(written, lumaret::TextForget{});
  check(again && *again == *record, "written record does not read back equal", written);
  const lumaret::State* state = nullptr;
  if constexpr (std::is_same_v<T, lumaret::State>) state = &*record;
  if constexpr (std::is_same_v<T, lumaret::Commit>) state = &record->state;
  (void)lumaret::validate_state(std::nullopt, *state);
  for (const lumaret::GameProfile* profile :
       {&lumaret::BV_PROFILE, &lumaret::EVO_PROFILE, &lumaret::EVO_SAVED_GAMES_PROFILE}) {
    (void)lumaret::validate_state(*profile, *state);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = bv::fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    round_trip<lumaret::Commit>(
        text,
        [](std::string_view t, const lumaret::TextForget& f) {
          return lumaret::parse_commit(t, f);
        },
        [](const lumaret::Commit& c, auto&&... sink) { return lumaret::write_commit(c, sink...); });
  } else {
    round_trip<lumaret::State>(
        text,
        [](std::string_view t, const lumaret::TextForget& f) { return lumaret::parse_state(t, f); },
        [](const lumaret::State& s, auto&&... sink) { return lumaret::write_state(s, sink...); });
  }
  return 0;
}
