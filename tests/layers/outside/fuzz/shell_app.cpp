// A fuzz target that reaches the composition root.
#include "shell/app/main.h"
