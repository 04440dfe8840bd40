#pragma once

// The protocol lives with the table controllers, which call it; the shell
// implements it (AppDelegate).
#include "tables/TableChangeProtocol.h"
