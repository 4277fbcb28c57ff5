#pragma once

#include "win32.h"

// A KERNEL32 function that not every Windows version has, looked up at run
// time so that the stub still starts where it is missing; null then.
template <typename Function>
Function KernelFunction(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
  // Through void (*)(): the one function pointer type meant for such casts.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}
