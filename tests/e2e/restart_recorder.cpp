// Stands in for a newer build in the self-update scenario: a program for this machine (so the
// install takes it) that appends the arguments it was started with to the file named by
// BV_E2E_RESTART_LOG, one line a start, and ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("BV_E2E_RESTART_LOG");
  if (!log) return 2;
  std::string line = "stand-in started:";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  std::FILE* out = std::fopen(log, "a");
  if (!out) return 1;
  std::fputs(line.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
