// The engine's private header by a bare name, which only an exported include folder finds.
#include "fs.h"
