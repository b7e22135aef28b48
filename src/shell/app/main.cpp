#include "shell/build_config.h"

int main(int, char**) {
  return 0;
}
