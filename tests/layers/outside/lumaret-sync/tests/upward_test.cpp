// An engine test that reads the game library above the engine.
#include "library/library.h"
