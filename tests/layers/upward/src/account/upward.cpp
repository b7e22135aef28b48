// An arrow up: an account file that reads the shell.
#include "shell/shell.h"
