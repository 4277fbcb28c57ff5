// The Win32 surface the stub uses, declared for a native Linux build so the
// same sources compile and run against the scriptable fake in tests/fake.
// Written from what the callers rely on; types keep their Windows widths
// (WCHAR is 16 bits: the host build uses -fshort-wchar).
#pragma once

#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>

// Every L"" literal and WCHAR buffer must hold 16-bit units, so that capacities counted in
// characters and sizes counted in bytes agree with Windows: MAX_PATH + 1 characters are 522 bytes.
static_assert(sizeof(wchar_t) == 2, "the host build needs -fshort-wchar");

#define WINAPI
#define CALLBACK
#define APIENTRY

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
// DWORD is exactly 32 bits, so a cast such as (DWORD)E_FAIL gives 0x80004005 and an exit code
// keeps all its bits, as on Windows.
typedef uint32_t DWORD;
// LONG is fixed at 32 bits rather than the host's long, which is 64 bits on a 64-bit Linux build;
// a test such as (LONG)code < 0 then takes bit 31 as the sign, so 0x80004005 reads as negative.
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef unsigned int UINT;
typedef int INT;
typedef LONG HRESULT;
// Pointer-wide, so one array of inserts can carry both string pointers and numbers for
// FormatMessageW.
typedef uintptr_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef LONG_PTR LPARAM;
typedef size_t SIZE_T;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef const CHAR* LPCSTR;
typedef CHAR* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef WORD FILEOP_FLAGS;

typedef void* HANDLE;
// Each handle kind points to its own incomplete struct, so an HWND cannot be passed where an
// HINSTANCE is taken; HMODULE is the same type as HINSTANCE.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__* HWND;
typedef struct HMENU__* HMENU;
typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;
typedef struct HKEY__* HKEY;
typedef struct HICON__* HICON;

// QuadPart overlays the two halves; on a little-endian host LowPart holds the low 32 bits, as on
// Windows.
typedef union {
  struct { DWORD LowPart; LONG HighPart; } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

typedef struct {
  DWORD cbSize;
  ULONG_PTR fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  union { HANDLE hIcon; HANDLE hMonitor; };
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

typedef struct {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;
  LPCWSTR pTo;
  // FILEOP_FLAGS is 16 bits wide, so FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI, 0x0414,
  // fits.
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;

typedef BOOL(CALLBACK* ENUMRESNAMEPROCW)(HMODULE, LPCWSTR, LPWSTR, LONG_PTR);
// FARPROC is the untyped result of GetProcAddress; KernelFunction casts it to the real signature
// before any call.
typedef intptr_t(WINAPI* FARPROC)(void);

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// INFINITE has all bits set and is the wait time that never runs out; WAIT_FAILED has the same
// value but is a result, not a time.
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// An integer id travels in the pointer with its high bits zero; IS_INTRESOURCE tests exactly that,
// so RT_RCDATA, value 10, counts as an id and not as a string.
#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)(WORD)(i))
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)
#define RT_RCDATA MAKEINTRESOURCEW(10)

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_WRITE_FAULT 29L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILE_INVALID 1006L
#define ERROR_CANCELLED 1223L
#define ERROR_TIMEOUT 1460L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

#define S_OK ((HRESULT)0)
// The cast to the 32-bit HRESULT turns 0x80004005 negative, so FAILED(E_FAIL) holds, while S_OK
// and every value from 0 up counts as success.
#define E_FAIL ((HRESULT)0x80004005L)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FACILITY_WIN32 7
// Values already at or below zero as an HRESULT pass unchanged, so S_OK stays 0 and a failure code
// is not wrapped twice; any other code keeps its low 16 bits under facility 7 with the failure bit
// set: ERROR_ACCESS_DENIED, 5, becomes 0x80070005, and masking with 0xFFFF gives 5 back.
static inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
  return (HRESULT)x <= 0 ? (HRESULT)x
                         : (HRESULT)((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80
#define PAGE_READONLY 0x02
#define FILE_MAP_READ 0x0004
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// FormatText combines these two: the format is the source text itself, and the va_list pointer is
// read as an array of DWORD_PTR inserts.
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define MB_OK 0x00000000u
#define IDOK 1
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define CW_USEDEFAULT ((int)0x80000000)

#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define FO_DELETE 0x0003
#define FOF_SILENT 0x0004
#define FOF_NOCONFIRMATION 0x0010
#define FOF_NOERRORUI 0x0400

#define HEAP_ZERO_MEMORY 0x00000008
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800

#ifdef __cplusplus
extern "C" {
#endif

// kernel32
DWORD WINAPI GetLastError(void);
// The declarations in this C-linkage block keep their plain names, so the scriptable fake in
// tests/fake can define them and the stub's calls link to it.
void WINAPI SetLastError(DWORD code);
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
HMODULE WINAPI GetModuleHandleW(LPCWSTR name);
DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer);
DWORD WINAPI GetTickCount(void);
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, va_list* arguments);
HMODULE WINAPI LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
BOOL WINAPI FreeLibrary(HMODULE module);
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path);
BOOL WINAPI EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback,
                               LONG_PTR param);
HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC info);
LPVOID WINAPI LockResource(HGLOBAL data);
DWORD WINAPI SizeofResource(HMODULE module, HRSRC info);
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file);
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI DeleteFileA(LPCSTR name);
BOOL WINAPI CloseHandle(HANDLE handle);
BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                                 DWORD size_high, DWORD size_low, LPCWSTR name);
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                            SIZE_T size);
BOOL WINAPI UnmapViewOfFile(LPCVOID view);
DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
int WINAPI lstrlenW(LPCWSTR text);
// Copies at most count - 1 characters and always terminates, so a count of MAX_PATH leaves room
// for the terminator.
LPWSTR WINAPI lstrcpynW(LPWSTR destination, LPCWSTR source, int count);
HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
BOOL WINAPI SetDllDirectoryW(LPCWSTR path);

// user32
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param);
BOOL WINAPI DestroyWindow(HWND window);
LPWSTR WINAPI CharLowerW(LPWSTR text);

// shell32
int WINAPI SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* info);
// Returns 0 on success and a nonzero code otherwise; DeleteDirectoryTree reduces it to a bool.
int WINAPI SHFileOperationW(LPSHFILEOPSTRUCTW operation);

#ifdef __cplusplus
}
#endif
