// A scriptable stand-in for the Win32 operations the stub uses, for host
// tests. It keeps a small in-memory file system, resource tables, string
// table and programs; records every call in order; and fails any operation
// on its k-th call (or every call) with a chosen last error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32.h"

namespace fake {

// Clears every script, file, record and counter. Last error becomes 0.
void Reset();

// The `nth` call of `op` (counted from Reset, 1-based; 0 means every call)
// fails with the operation's failure value and leaves `error` as last error.
void FailCall(const std::string& op, int nth, DWORD error);

// Every call of `op` whose subject (below) is `subject` fails as FailCall does.
void FailCallOn(const std::string& op, const std::string& subject, DWORD error);

// A write to the file opened as `name` succeeds but takes only its first
// `kept` bytes, and says so: a short write.
void ShortenWrite(const std::string& name, DWORD kept);

// Operation names in call order, and how often one was called.
const std::vector<std::string>& Calls();
// Each call's subject, index for index with Calls(): what the call is about,
// as its argument tells it: a file call's file name as opened, a process
// call's "program parameters", a resource call's id, the text FormatMessageW
// makes, the path, module or function name a call is given; empty for the
// rest (and for GetModuleHandleW's own module).
const std::vector<std::string>& Subjects();
std::vector<std::string> CallsAmong(const std::vector<std::string>& ops);
int CallCount(const std::string& op);

// Wide text helpers for tests: the host's WCHAR is 16 bits.
std::u16string Text(const WCHAR* text);
const WCHAR* W(const char16_t* text);

// The file system: paths are full Windows paths, compared without ASCII
// letter case; relative names are taken in the current directory.
void AddDirectory(const std::u16string& path);
void AddFile(const std::u16string& path, const std::string& bytes);
bool DirectoryExists(const std::u16string& path);
bool FileExists(const std::u16string& path);
std::string FileBytes(const std::u16string& path);
// Names of the files directly inside `directory`, in the order they were created.
std::vector<std::u16string> FilesIn(const std::u16string& directory);
std::u16string CurrentDirectory();
void SetCurrentDirectoryPath(const std::u16string& path);

// RT_RCDATA resources of the PE file at `path`, in resource directory order.
struct Resource {
  uint16_t id;
  std::string bytes;
};
void SetResources(const std::u16string& path, const std::vector<Resource>& resources);
// Some platforms report an enumeration stopped by its callback as success.
void SetEnumerationStopSucceeds(bool succeeds);

// The running stub.
HINSTANCE Instance();
void SetModuleFileName(const std::u16string& path);
void SetTempPath(const std::u16string& path);
void SetTickCount(DWORD ticks);
void SetString(UINT id, const std::u16string& text);

// What a started program does, by its file name (the path's last part).
struct Program {
  DWORD start_error = 0;   // non-zero: the shell start fails with this error
  bool ends = true;        // false: it outlives any time limit
  DWORD exit_code = 0;
  bool no_handle = false;  // the start succeeds without a process handle
};
void SetProgram(const std::u16string& file_name, const Program& program);

struct Start {
  DWORD cb_size;
  ULONG_PTR mask;
  HWND owner;
  std::u16string verb, file, parameters, directory;
  int show;
  bool waited = false;
  DWORD time_limit = 0;
  int windows_alive_at_wait = 0;  // windows not destroyed when the wait began
  bool exit_code_read = false;
  bool handle_closed = false;
};
const std::vector<Start>& Starts();

struct Window {
  HWND handle;
  DWORD ex_style;
  std::u16string class_name;
  bool has_title;
  DWORD style;
  int x, y, width, height;
  HWND parent;
  HINSTANCE instance;
  bool destroyed = false;
};
const std::vector<Window>& Windows();

struct Box {
  HWND owner;
  std::u16string text, title;
  UINT type;
};
const std::vector<Box>& MessageBoxes();

struct FileOperation {
  HWND owner;
  UINT function;
  std::vector<std::u16string> from;  // the double-terminated list, split
  bool has_to;
  FILEOP_FLAGS flags;
};
const std::vector<FileOperation>& FileOperations();

struct DirectoryCreation {
  HWND owner;
  std::u16string path;
  bool has_security;
  bool inherit_handle;
  std::vector<uint8_t> descriptor;  // a self-relative descriptor, through its DACL
};
const std::vector<DirectoryCreation>& DirectoryCreations();

struct LibraryLoad {
  std::u16string path;
  bool has_file;
  DWORD flags;
};
const std::vector<LibraryLoad>& LibraryLoads();

struct FileOpen {
  std::u16string name;
  DWORD access, share;
  bool has_security;
  DWORD disposition, attributes;
  bool has_template;
};
const std::vector<FileOpen>& FileOpens();

// Functions the code looks up by name in KERNEL32: present unless removed.
void RemoveKernelFunction(const std::string& name);
// What SetDefaultDllDirectories and SetDllDirectoryW were given, in order.
const std::vector<std::string>& DllSearchChanges();
// GetTempPath2W's answer (SYSTEM's private directory, say).
void SetTempPath2(const std::u16string& path);

// What is still held: handles of every kind, loaded modules, mapped views,
// heap blocks and windows that were not destroyed.
int OpenHandles();
int LoadedModules();
int MappedViews();
int HeapBlocks();
int LiveWindows();

}  // namespace fake
