// Program code reaching into the engine's sources.
#include "lumaret-sync/src/fs.h"
