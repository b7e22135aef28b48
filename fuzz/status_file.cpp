// updater.json on any bytes. A status that reads must be written and read back equal, and be
// written the same way again.
#include "fuzz_check.h"
#include "updates/status.h"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto status = bv::updates::read_status_file(bv::fuzz::as_text(data, size));
  if (!status) return 0;
  const std::string written = bv::updates::status_json(*status);
  auto again = bv::updates::read_status_file(written);
  check(again && *again == *status, "written status does not read back equal", written);
  check(bv::updates::status_json(*again) == written, "status written otherwise", written);
  return 0;
}
