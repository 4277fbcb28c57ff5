// The Windows build takes the real platform headers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

static_assert(sizeof(SHELLEXECUTEINFOW) == 60, "the 32-bit layout of the start record");
