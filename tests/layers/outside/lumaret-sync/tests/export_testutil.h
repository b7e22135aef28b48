#pragma once
// Exported test support that leans on the engine's private include folder.
#include "fs.h"
