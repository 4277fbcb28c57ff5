#pragma once

#include "win32.h"

// Limits where DLLs loaded by name are looked for to the system directory,
// so that a DLL planted beside the stub (in the download folder) is never
// loaded. Called first, before anything can load a DLL.
void RestrictDllSearch();
