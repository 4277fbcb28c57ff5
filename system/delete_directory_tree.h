#pragma once

#include "win32.h"

// Removes `path` and everything below it through the shell, showing nothing
// and asking nothing. Refuses absent, empty, over-long and backslash-ended
// paths before the shell is called. True when the shell reported success.
bool DeleteDirectoryTree(LPCWSTR path);
