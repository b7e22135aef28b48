// A test helper with a library no test folder uses.
#include <zlib.h>
