#include "payload/extract_payload.h"

#include "system/last_error.h"
#include "payload/payload_record.h"
#include "system/scoped_handle.h"
#include "system/zero_memory.h"

namespace {

// What the callback leaves for ExtractPayload: whether platforms report a
// stop by the callback as a failed enumeration, and with which last error,
// differs, so the callback records why it stopped.
struct ExtractState {
  DWORD error;  // 0 until the callback stops the enumeration
};

// `error` is never 0.
BOOL Stop(ExtractState* state, DWORD error) {
  state->error = error;
  return FALSE;
}

HRESULT HResultFromLastError() { return HRESULT_FROM_WIN32(LastErrorOrGeneric()); }

}  // namespace

const BYTE* LockResourceData(HMODULE module, LPCWSTR type, LPCWSTR name, DWORD* size) {
  HRSRC info = FindResourceW(module, name, type);
  if (info == nullptr) return nullptr;
  HGLOBAL data = LoadResource(module, info);
  if (data == nullptr) return nullptr;
  *size = SizeofResource(module, info);
  return static_cast<const BYTE*>(LockResource(data));
}

BOOL CALLBACK WritePayloadRecord(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  ExtractState* state = reinterpret_cast<ExtractState*>(context);
  DWORD size = 0;
  const BYTE* resource = LockResourceData(module, type, name, &size);
  if (resource == nullptr) return TRUE;

  payload::PayloadRecord record;
  switch (payload::ParsePayloadRecord(resource, size, &record)) {
    case payload::RecordParse::kNotRecord:
      return TRUE;
    case payload::RecordParse::kMalformed:
      return Stop(state, ERROR_INVALID_DATA);
    case payload::RecordParse::kRecord:
      break;
  }

  // The name ends at its first zero byte, if it holds one.
  char file_name[MAX_PATH];
  ZeroMemoryBytes(file_name, sizeof(file_name));
  for (WORD i = 0; i < record.name_length; ++i) file_name[i] = (char)record.name[i];
  if (!payload::IsPlainFileName(file_name)) return Stop(state, ERROR_INVALID_DATA);

  HANDLE file = CreateFileA(file_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Stop(state, LastErrorOrGeneric());

  // Straight from the mapped resource to the file: no copy of the data. A
  // short write succeeds without a last error of its own (CreateFileA may
  // have left ERROR_ALREADY_EXISTS), so it is given one. The close may fail
  // a write the system deferred: the file is short then too.
  DWORD written = 0;
  BOOL wrote = WriteFile(file, record.data, record.data_size, &written, nullptr);
  DWORD error = wrote ? ERROR_WRITE_FAULT : LastErrorOrGeneric();
  wrote = wrote && written == record.data_size;
  if (!CloseHandle(file) && wrote) {
    wrote = FALSE;
    error = LastErrorOrGeneric();
  }
  if (wrote) return TRUE;
  DeleteFileA(file_name);
  return Stop(state, error);
}

namespace {

// Writes the payload of `module` into the current directory, which it makes
// `target_directory` for the while and then restores.
__attribute__((noinline)) HRESULT ExtractFromModule(HMODULE module, LPCWSTR target_directory) {
  WCHAR saved_directory[MAX_PATH];
  ZeroMemoryBytes(saved_directory, sizeof(saved_directory));
  DWORD length = GetCurrentDirectoryW(MAX_PATH, saved_directory);
  if (length == 0) return HResultFromLastError();
  // A longer directory was not stored, so it could not be restored.
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (!SetCurrentDirectoryW(target_directory)) return HResultFromLastError();

  ExtractState state = {ERROR_SUCCESS};
  HRESULT result = S_OK;
  if (!EnumResourceNamesW(module, RT_RCDATA, WritePayloadRecord, reinterpret_cast<LONG_PTR>(&state))) {
    result = HResultFromLastError();
  }
  if (state.error != ERROR_SUCCESS) result = HRESULT_FROM_WIN32(state.error);

  SetCurrentDirectoryW(saved_directory);
  return result;
}

}  // namespace

HRESULT ExtractPayload(LPCWSTR module_path, LPCWSTR target_directory) {
  // As a data file: the resources are read and none of the file's code runs.
  ScopedModule module(LoadLibraryExW(module_path, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module.IsValid()) return HResultFromLastError();
  // One way out, so the module is released in one place.
  return ExtractFromModule(module.Get(), target_directory);
}
