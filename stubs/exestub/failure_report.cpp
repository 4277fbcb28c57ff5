#include "stubs/exestub/failure_report.h"

#include "system/format_text.h"
#include "system/last_error.h"
#include "stubs/exestub/resource.h"
#include "system/zero_memory.h"

DWORD ShowFailureReport(HINSTANCE instance, DWORD error) {
  WCHAR title[256];
  WCHAR format[256];
  WCHAR message[1024];
  ZeroMemoryBytes(title, sizeof(title));
  ZeroMemoryBytes(format, sizeof(format));
  ZeroMemoryBytes(message, sizeof(message));

  // LoadStringW may fail without setting a last error; the run must still
  // end with a failure code then, so it keeps its own.
  if (LoadStringW(instance, IDS_UPDATER_TITLE, title, 256) == 0) return LastErrorOr(error);
  if (LoadStringW(instance, IDS_INSTALL_FAILED, format, 256) == 0) return LastErrorOr(error);

  const DWORD_PTR arguments[] = {error};
  if (FormatText(message, 1024, format, arguments) != 0) MessageBoxW(nullptr, message, title, MB_OK);
  return error;
}
