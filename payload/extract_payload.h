#pragma once

#include "win32.h"

// Returns the first byte of a resource of `module`, and its size in `size`,
// or null when it cannot be found, loaded or locked.
const BYTE* LockResourceData(HMODULE module, LPCWSTR type, LPCWSTR name, DWORD* size);

// Enumeration callback: writes one payload record into the current directory.
// `context` points at the extraction's state. FALSE stops the enumeration.
BOOL CALLBACK WritePayloadRecord(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context);

// Writes every payload record of the PE file at `module_path` into
// `target_directory`, which must exist. 0 when all were written; a negative
// HRESULT otherwise, never 0 after a failure. The current directory is the
// same afterwards.
HRESULT ExtractPayload(LPCWSTR module_path, LPCWSTR target_directory);
