#pragma once
// For tests: bytes that pass, or just fail, as a program for this machine.
#include <fstream>
#include <string>
#include <string_view>

namespace bv::platform::testing {

// The ELF header of the running test program (built for this machine), then `payload`.
inline std::string this_machine_program(std::string_view payload) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes(64, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes += payload;
  return bytes;
}

// The same with the header's machine field naming another processor.
inline std::string other_machine_program(std::string_view payload) {
  std::string bytes = this_machine_program(payload);
  bytes[18] = static_cast<char>(bytes[18] == 62 ? 183 : 62);  // x86-64 <-> AArch64
  bytes[19] = 0;
  return bytes;
}

}  // namespace bv::platform::testing
