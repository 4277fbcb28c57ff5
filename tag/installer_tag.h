#pragma once

#include <stdint.h>

#include "system/scoped_handle.h"
#include "tag/mapped_file.h"
#include "win32.h"

// The tag of the file at `path` as a new zero-terminated string (release it
// with ReleaseInstallerTag), or null when it has none that may be used:
// tag::ReadTag, the rule every reader of the tag follows, decides.
char* ReadInstallerTagFromFile(LPCWSTR path);
char* CopyInstallerTag(const MappedFile& file);

// Copies the usable tag and a terminator into `buffer`, whose capacity is `*count`;
// with a null buffer, stores the size needed in `*count` instead.
bool ReadInstallerTag(const MappedFile& file, char* buffer, int32_t* count);

void ReleaseInstallerTag(char* tag);

struct InstallerTagTraits {
  using Type = char*;
  static Type Invalid() { return nullptr; }
  static void Release(Type tag) { ReleaseInstallerTag(tag); }
};
// A tag from ReadInstallerTagFromFile, released when the scope ends.
using ScopedInstallerTag = ScopedResource<InstallerTagTraits>;
