// A library nobody gave a place.
#include <somelib/thing.h>
