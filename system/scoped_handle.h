// Scoped ownership of Win32 handles. The invalid value is part of the type,
// and releasing keeps the thread's last error, so a failure read after the
// scope ends is still the failure's own.
#pragma once

#include "win32.h"

template <typename Traits>
class ScopedResource {
 public:
  using Type = typename Traits::Type;

  ScopedResource() : value_(Traits::Invalid()) {}
  explicit ScopedResource(Type value) : value_(value) {}
  ~ScopedResource() { Reset(); }
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;

  Type Get() const { return value_; }
  bool IsValid() const { return value_ != Traits::Invalid(); }

  // Hands the value over to the caller, who releases it.
  Type Release() {
    Type value = value_;
    value_ = Traits::Invalid();
    return value;
  }

  void Reset(Type value = Traits::Invalid()) {
    if (value_ != Traits::Invalid()) {
      DWORD saved = GetLastError();
      Traits::Release(value_);
      SetLastError(saved);
    }
    value_ = value;
  }

 private:
  Type value_;
};

struct FileHandleTraits {  // CreateFile fails with INVALID_HANDLE_VALUE
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Release(Type h) { CloseHandle(h); }
};
struct HandleTraits {  // processes and mappings fail with null
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static void Release(Type h) { CloseHandle(h); }
};
struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static void Release(Type h) { FreeLibrary(h); }
};

using ScopedFile = ScopedResource<FileHandleTraits>;
using ScopedHandle = ScopedResource<HandleTraits>;
using ScopedModule = ScopedResource<ModuleTraits>;
