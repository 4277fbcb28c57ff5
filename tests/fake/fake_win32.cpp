/*
 * Replaces the Win32 calls the code under test makes with an in-memory model: files, directories,
 * resources, handles, processes, windows and strings all live in one State that every fake reads
 * and changes. Most fakes log themselves through Hit, which counts calls per operation and lets a
 * test script a failure by call number or by subject, the name or handle a call is about. Tests
 * arrange the State with the setters in namespace fake, run the code, then read back the recorded
 * calls, opens, loads, starts, boxes and counts of what is still held. Reset frees the heap blocks
 * handed out and puts a fresh State in place.
 */
#include "tests/fake/fake_win32.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace fake {
namespace {

// A scripted failure hits the nth call to op, or every call when nth is 0, or, with by_subject
// set, each call whose subject equals subject; a hit sets the last error to error.
struct Fault {
  std::string op;
  int nth;               // when by_subject is false
  bool by_subject;
  std::string subject;
  DWORD error;
};

// order is taken from a counter when the entry is written, so listings follow creation order
// rather than key order.
struct FileEntry {
  std::u16string path;  // as created, for listings
  std::string bytes;
  uint64_t order;
};

enum class Kind { kFile, kMapping, kProcess, kModule };

// One open object behind a fake handle; which fields matter depends on kind, as the field comments
// say.
struct HandleEntry {
  explicit HandleEntry(Kind k = Kind::kFile) : kind(k) {}
  Kind kind;
  std::u16string path;  // file and module
  std::string subject;  // file, mapping and process: what their calls are about
  bool writable = false;
  std::shared_ptr<std::vector<uint8_t>> bytes;  // mapping: exactly the file's size
  size_t start = 0;                    // process: index into starts
  // ends and exit_code come from the Program the process was started from: whether a wait sees it
  // finish and what GetExitCodeProcess reports.
  bool ends = true;
  DWORD exit_code = 0;
};

// Paths in files, directories, resources and programs are held under Key, so lookups ignore letter
// case and slash direction.
struct State {
  DWORD last_error = 0;
  std::vector<Fault> faults;
  std::vector<std::string> calls;
  std::vector<std::string> subjects;
  std::map<std::string, int> counts;
  std::map<std::string, DWORD> short_writes;  // by file name: the bytes kept

  std::map<std::u16string, FileEntry> files;  // by key
  std::set<std::u16string> directories;       // by key
  uint64_t file_order = 0;
  std::u16string current_directory = u"C:\\";

  std::map<std::u16string, std::vector<Resource>> resources;  // by key
  bool enumeration_stop_succeeds = false;

  std::u16string module_file_name = u"C:\\Downloads\\exestub.exe";
  std::u16string temp_path = u"C:\\Temp\\";
  std::u16string temp_path2;  // empty: the same as GetTempPathW
  std::set<std::string> removed_functions;
  std::vector<std::string> dll_search_changes;
  DWORD ticks = 0x3a0f12c;
  std::map<UINT, std::u16string> strings;
  std::map<std::u16string, Program> programs;  // by key of file name

  // Handle values start at 0x1000 and step by 4; views maps each address handed out to the bytes
  // behind it.
  std::map<uintptr_t, HandleEntry> handles;
  uintptr_t next_handle = 0x1000;
  std::map<const void*, std::shared_ptr<std::vector<uint8_t>>> views;
  std::set<void*> heap_blocks;

  std::vector<Start> starts;
  std::vector<Window> windows;
  std::vector<Box> boxes;
  std::vector<FileOperation> file_operations;
  std::vector<DirectoryCreation> directory_creations;
  std::vector<LibraryLoad> library_loads;
  std::vector<FileOpen> file_opens;
};

// A function-local static, so the state exists before the first fake runs and lasts for the whole
// test program.
State& S() {
  static State state;
  return state;
}

// Logs the call and says whether a scripted fault hits it; when it does,
// the last error is set to the fault's error.
bool Hit(const char* op, const std::string& subject = std::string()) {
  State& s = S();
  s.calls.push_back(op);
  s.subjects.push_back(subject);
  // Counting comes before the fault check, so nth 1 is the first call; faults are checked in the
  // order scripted, the first match wins, and a fault stays in place for later matching calls.
  int n = ++s.counts[op];
  for (const Fault& f : s.faults) {
    if (f.op == op && (f.by_subject ? f.subject == subject : (f.nth == 0 || f.nth == n))) {
      s.last_error = f.error;
      return true;
    }
  }
  return false;
}

void Fail(DWORD error) { S().last_error = error; }

// Folds only A to Z, which is all the fake's path comparison needs.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? (char16_t)(c + 32) : c; }

// Example: C:/Temp/Zis1 with a trailing backslash becomes c:\temp\zis1; trailing backslashes go,
// except the one of a drive root such as c:\.
std::u16string Key(const std::u16string& path) {
  std::u16string key;
  for (char16_t c : path) key.push_back(Lower(c == u'/' ? u'\\' : c));
  while (key.size() > 3 && key.back() == u'\\') key.pop_back();
  return key;
}

// A colon in second place or a leading backslash counts as absolute; anything else is joined to
// the current directory.
bool IsAbsolute(const std::u16string& path) {
  return (path.size() >= 2 && path[1] == u':') || (!path.empty() && path[0] == u'\\');
}

std::u16string FullPath(const std::u16string& path) {
  if (IsAbsolute(path)) return path;
  std::u16string base = S().current_directory;
  if (base.empty() || base.back() != u'\\') base += u'\\';
  return base + path;
}

std::u16string Parent(const std::u16string& key) {
  size_t slash = key.rfind(u'\\');
  if (slash == std::u16string::npos) return u"";
  if (slash == 2) return key.substr(0, 3);  // "c:\"
  return key.substr(0, slash);
}

std::u16string BaseName(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Drive roots exist without being added; other directories only once AddDirectory has put them in
// the set.
bool DirectoryKeyExists(const std::u16string& key) {
  return (key.size() == 3 && key[1] == u':') || S().directories.count(key) > 0;
}

// Subjects are ASCII in every test; anything else reads as '?'.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? (char)c : '?');
  return out;
}

std::string Subject(HANDLE handle) {
  auto it = S().handles.find((uintptr_t)handle);
  return it == S().handles.end() ? std::string() : it->second.subject;
}

std::string ResourceSubject(const void* resource) {
  return resource == nullptr ? std::string() : std::to_string(static_cast<const Resource*>(resource)->id);
}

std::u16string FromNarrow(const char* text) {
  std::u16string out;
  for (; *text; ++text) out.push_back((unsigned char)*text);  // Latin-1 stands in for the ANSI page
  return out;
}

HANDLE NewHandle(HandleEntry entry) {
  State& s = S();
  uintptr_t value = s.next_handle;
  s.next_handle += 4;
  s.handles[value] = std::move(entry);
  return (HANDLE)value;
}

// Null when the value is unknown or names another kind, so a module handle passed to a file call
// fails like a closed one.
HandleEntry* Find(HANDLE handle, Kind kind) {
  auto it = S().handles.find((uintptr_t)handle);
  if (it == S().handles.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// size is not checked here; callers trim the text or compare it with the buffer first, and the
// terminator takes one slot beyond the length returned.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = (WCHAR)text[i];
  buffer[text.size()] = 0;
  (void)size;
  return (DWORD)text.size();
}

// The prefix carries a trailing backslash so that removing c:\temp\zis1 spares c:\temp\zis10; the
// key itself goes too, whether it names a file or a directory.
void RemoveTree(const std::u16string& key) {
  State& s = S();
  std::u16string prefix = key + u'\\';
  for (auto it = s.files.begin(); it != s.files.end();)
    it = (it->first == key || it->first.compare(0, prefix.size(), prefix) == 0) ? s.files.erase(it) : ++it;
  for (auto it = s.directories.begin(); it != s.directories.end();)
    it = (*it == key || it->compare(0, prefix.size(), prefix) == 0) ? s.directories.erase(it) : ++it;
}

}  // namespace

// Heap blocks are freed before the state is replaced, since the new State would forget them;
// handles, views and faults simply go with the old one.
void Reset() {
  State& s = S();
  for (void* block : s.heap_blocks) free(block);
  s = State();
}

// FailCall counts calls to op from 1, with 0 meaning every call; FailCallOn matches the subject
// exactly, such as the name as passed to CreateFileA.
void FailCall(const std::string& op, int nth, DWORD error) { S().faults.push_back({op, nth, false, "", error}); }
void FailCallOn(const std::string& op, const std::string& subject, DWORD error) {
  S().faults.push_back({op, 0, true, subject, error});
}
// The limit is keyed by the subject of the file handle, the name exactly as passed to CreateFileA;
// each write through such a handle keeps at most kept bytes.
void ShortenWrite(const std::string& name, DWORD kept) { S().short_writes[name] = kept; }

const std::vector<std::string>& Calls() { return S().calls; }
const std::vector<std::string>& Subjects() { return S().subjects; }

// Keeps the chosen calls in the order they were made, so a test can check that a close came before
// a delete.
std::vector<std::string> CallsAmong(const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const std::string& call : S().calls)
    for (const std::string& op : ops)
      if (call == op) out.push_back(call);
  return out;
}

int CallCount(const std::string& op) {
  auto it = S().counts.find(op);
  return it == S().counts.end() ? 0 : it->second;
}

// Null reads as the empty string.
std::u16string Text(const WCHAR* text) {
  std::u16string out;
  if (text != nullptr)
    for (; *text; ++text) out.push_back((char16_t)*text);
  return out;
}

const WCHAR* W(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }

// Adds the directory and each ancestor up to, but not including, the drive root.
void AddDirectory(const std::u16string& path) {
  for (std::u16string key = Key(path); key.size() > 3; key = Parent(key)) S().directories.insert(key);
}

// Writing a path again replaces its entry with a new order, which moves it to the end of listings.
void AddFile(const std::u16string& path, const std::string& bytes) {
  std::u16string key = Key(path);
  AddDirectory(Parent(key));
  S().files[key] = FileEntry{path, bytes, S().file_order++};
}

bool DirectoryExists(const std::u16string& path) { return DirectoryKeyExists(Key(path)); }
bool FileExists(const std::u16string& path) { return S().files.count(Key(path)) > 0; }

std::string FileBytes(const std::u16string& path) {
  auto it = S().files.find(Key(path));
  return it == S().files.end() ? std::string() : it->second.bytes;
}

// Only direct children, by the names they were created with, in creation order.
std::vector<std::u16string> FilesIn(const std::u16string& directory) {
  std::u16string key = Key(directory);
  std::map<uint64_t, std::u16string> by_order;
  for (const auto& [file_key, entry] : S().files)
    if (Parent(file_key) == key) by_order[entry.order] = BaseName(entry.path);
  std::vector<std::u16string> out;
  out.reserve(by_order.size());
  for (const auto& [order, name] : by_order) out.push_back(name);
  return out;
}

std::u16string CurrentDirectory() { return S().current_directory; }
void SetCurrentDirectoryPath(const std::u16string& path) { S().current_directory = path; }

void SetResources(const std::u16string& path, const std::vector<Resource>& resources) {
  S().resources[Key(path)] = resources;
}
void SetEnumerationStopSucceeds(bool succeeds) { S().enumeration_stop_succeeds = succeeds; }

// GetModuleHandleW with a null name returns this value; GetModuleFileNameW accepts it or null, and
// LoadStringW accepts only it.
HINSTANCE Instance() { return (HINSTANCE)(uintptr_t)0x400000; }
void SetModuleFileName(const std::u16string& path) { S().module_file_name = path; }
void SetTempPath(const std::u16string& path) { S().temp_path = path; }
void SetTickCount(DWORD ticks) { S().ticks = ticks; }
void SetString(UINT id, const std::u16string& text) { S().strings[id] = text; }
void SetProgram(const std::u16string& file_name, const Program& program) {
  S().programs[Key(file_name)] = program;
}

const std::vector<Start>& Starts() { return S().starts; }
const std::vector<Window>& Windows() { return S().windows; }
const std::vector<Box>& MessageBoxes() { return S().boxes; }
const std::vector<FileOperation>& FileOperations() { return S().file_operations; }
const std::vector<DirectoryCreation>& DirectoryCreations() { return S().directory_creations; }
const std::vector<LibraryLoad>& LibraryLoads() { return S().library_loads; }
const std::vector<FileOpen>& FileOpens() { return S().file_opens; }

void RemoveKernelFunction(const std::string& name) { S().removed_functions.insert(name); }
const std::vector<std::string>& DllSearchChanges() { return S().dll_search_changes; }
void SetTempPath2(const std::u16string& path) { S().temp_path2 = path; }

// Modules are counted apart from other handles: LoadedModules is the rest of the handle table.
int OpenHandles() {
  int n = 0;
  for (const auto& [value, entry] : S().handles) n += entry.kind != Kind::kModule;
  return n;
}
int LoadedModules() { return (int)S().handles.size() - OpenHandles(); }
int MappedViews() { return (int)S().views.size(); }
int HeapBlocks() { return (int)S().heap_blocks.size(); }
int LiveWindows() {
  int n = 0;
  for (const Window& w : S().windows) n += !w.destroyed;
  return n;
}

}  // namespace fake

using namespace fake;

extern "C" {

// Logged in the call list but not through Hit, so it is never counted or scripted and CallCount
// stays 0 for it.
DWORD WINAPI GetLastError(void) {
  S().calls.push_back("GetLastError");
  S().subjects.emplace_back();
  return S().last_error;
}

void WINAPI SetLastError(DWORD code) {
  S().calls.push_back("SetLastError");
  S().subjects.emplace_back();
  S().last_error = code;
}

// Null or the fixed instance names the program's own module, whose path is module_file_name; any
// other module fails with ERROR_INVALID_HANDLE. Example: size 10 with a 24-character path copies 9
// characters and returns 10.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (Hit("GetModuleFileNameW")) return 0;
  if (module != nullptr && module != Instance()) return Fail(ERROR_INVALID_HANDLE), 0;
  const std::u16string& path = S().module_file_name;
  if (path.size() >= size) {  // truncated, terminated, and the full size returned
    CopyOut(path.substr(0, size - 1), buffer, size);
    Fail(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return CopyOut(path, buffer, size);
}

static const HMODULE kKernel32 = (HMODULE)(uintptr_t)0x7B000000;

// Null returns the program's instance; kernel32 is found with or without its extension and in any
// case, giving the fixed handle GetProcAddress checks for; other names fail with error 126.
HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  if (Hit("GetModuleHandleW", name != nullptr ? Narrow(Text(name)) : std::string())) return nullptr;
  if (name == nullptr) return Instance();
  std::u16string key = Key(Text(name));
  return key == u"kernel32.dll" || key == u"kernel32" ? kKernel32 : (Fail(126), nullptr);
}

namespace {

// Reached only through GetProcAddress; logs each change so tests can see how the DLL search path
// was set, in order with SetDllDirectoryW's.
BOOL WINAPI FakeSetDefaultDllDirectories(DWORD flags) {
  if (Hit("SetDefaultDllDirectories")) return FALSE;
  S().dll_search_changes.push_back("SetDefaultDllDirectories(" + std::to_string(flags) + ")");
  return TRUE;
}

// Reports temp_path unless a test set temp_path2; as with GetTempPathW, a buffer too small gets
// the size needed, terminator included, and nothing copied.
DWORD WINAPI FakeGetTempPath2W(DWORD size, LPWSTR buffer) {
  if (Hit("GetTempPath2W")) return 0;
  const std::u16string& path = S().temp_path2.empty() ? S().temp_path : S().temp_path2;
  if (path.size() + 1 > size) return (DWORD)path.size() + 1;
  return CopyOut(path, buffer, size);
}

}  // namespace

// Only kernel32's handle resolves, and only these two names; a name removed with
// RemoveKernelFunction fails with error 127, like any other name, so tests can run the code
// without them.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  if (Hit("GetProcAddress", name)) return nullptr;
  if (module != kKernel32 || S().removed_functions.count(name)) return Fail(127), nullptr;
  if (std::string(name) == "SetDefaultDllDirectories") return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(FakeSetDefaultDllDirectories));
  if (std::string(name) == "GetTempPath2W") return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(FakeGetTempPath2W));
  return Fail(127), nullptr;
}

BOOL WINAPI SetDllDirectoryW(LPCWSTR path) {
  if (Hit("SetDllDirectoryW")) return FALSE;
  std::u16string text = Text(path);
  S().dll_search_changes.push_back("SetDllDirectoryW(\"" + std::string(text.begin(), text.end()) + "\")");
  return TRUE;
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) {
  if (Hit("GetTempPathW")) return 0;
  const std::u16string& path = S().temp_path;
  if (path.size() + 1 > size) return (DWORD)path.size() + 1;  // the size needed
  return CopyOut(path, buffer, size);
}

// Counted and scriptable, but a hit changes nothing: the ticks value is returned either way.
DWORD WINAPI GetTickCount(void) {
  Hit("GetTickCount");
  return S().ticks;
}

namespace {

// The text of a FORMAT_MESSAGE_FROM_STRING format with its inserts; false
// for an insert type the fake does not know.
bool FormatInserts(const std::u16string& format, const DWORD_PTR* args, std::u16string* out) {
  for (size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out->push_back(c);
      continue;
    }
    // A % not followed by 1 to 9 copies the next character, so %% gives %; a % at the very end is
    // copied as is.
    if (format[i + 1] < u'1' || format[i + 1] > u'9') {  // %% and the like: the character itself
      out->push_back(format[++i]);
      continue;
    }
    // An insert is % and a number counted from 1, optionally with a type between exclamation
    // marks: %2!x! writes the second argument's low 32 bits in lowercase hex, and a bare %1 is a
    // wide string.
    int index = 0;
    while (i + 1 < format.size() && format[i + 1] >= u'0' && format[i + 1] <= u'9')
      index = index * 10 + (format[++i] - u'0');
    std::u16string insert_type = u"s";
    if (i + 1 < format.size() && format[i + 1] == u'!') {
      size_t end = format.find(u'!', i + 2);
      insert_type = format.substr(i + 2, end - i - 2);
      i = end;
    }
    // The argument list is read as an array of DWORD_PTR, matching FORMAT_MESSAGE_ARGUMENT_ARRAY.
    DWORD_PTR arg = args[index - 1];
    char digits[32];
    if (insert_type == u"s") {
      *out += Text(reinterpret_cast<const WCHAR*>(arg));
    } else if (insert_type == u"hs") {
      *out += FromNarrow(reinterpret_cast<const char*>(arg));
    } else if (insert_type == u"x") {
      snprintf(digits, sizeof(digits), "%x", (unsigned)(DWORD)arg);
      *out += FromNarrow(digits);
    } else if (insert_type == u"d") {
      snprintf(digits, sizeof(digits), "%d", (int)(DWORD)arg);
      *out += FromNarrow(digits);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Only the string-with-argument-array form is modelled; any other flags, message id or language,
// or an unknown insert type, fails with ERROR_INVALID_PARAMETER.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, va_list* arguments) {
  bool known = flags == (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY) && message_id == 0 &&
               language_id == 0;
  std::u16string out;
  // The subject is the text the call makes, so a fault can name it.
  if (known) known = FormatInserts(Text(static_cast<LPCWSTR>(source)),
                                   reinterpret_cast<const DWORD_PTR*>(arguments), &out);
  if (Hit("FormatMessageW", Narrow(out))) return 0;
  if (!known) return Fail(ERROR_INVALID_PARAMETER), 0;
  // Text plus terminator must fit, or the call fails with ERROR_INSUFFICIENT_BUFFER and returns 0;
  // nothing is truncated.
  if (out.size() + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER), 0;
  return CopyOut(out, buffer, size);
}

// The load is recorded before the fault check, so LibraryLoads lists failed attempts too; a
// relative path is taken against the current directory, and the handle keeps the file's key, which
// the resource calls use to find its resources.
HMODULE WINAPI LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  std::u16string full = FullPath(Text(path));
  S().library_loads.push_back({Text(path), file != nullptr, flags});
  if (Hit("LoadLibraryExW", Narrow(Text(path)))) return nullptr;
  if (!FileExists(full)) return Fail(ERROR_FILE_NOT_FOUND), nullptr;
  HandleEntry entry(Kind::kModule);
  entry.path = Key(full);
  return (HMODULE)NewHandle(entry);
}

// Module handles are released only here; CloseHandle refuses them.
BOOL WINAPI FreeLibrary(HMODULE module) {
  bool fails = Hit("FreeLibrary");  // a scripted failure still releases: nobody could retry it
  if (Find(module, Kind::kModule) == nullptr) return Fail(ERROR_INVALID_HANDLE), FALSE;
  S().handles.erase((uintptr_t)module);
  return fails ? FALSE : TRUE;
}

// A buffer too small gets the size needed, terminator included, and nothing copied, so callers
// must compare the return with the size they passed.
DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  if (Hit("GetCurrentDirectoryW")) return 0;
  const std::u16string& path = S().current_directory;
  if (path.size() + 1 > size) return (DWORD)path.size() + 1;
  return CopyOut(path, buffer, size);
}

// The new directory is stored as given when absolute, else joined to the old one, with its case
// kept; it must already exist.
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
  if (Hit("SetCurrentDirectoryW", Narrow(Text(path)))) return FALSE;
  std::u16string full = FullPath(Text(path));
  if (!DirectoryKeyExists(Key(full))) return Fail(ERROR_FILE_NOT_FOUND), FALSE;
  S().current_directory = full;
  return TRUE;
}

// Only RT_RCDATA is enumerated, in the order SetResources gave, and an empty list fails like a
// missing type. When the callback returns FALSE the result is FALSE, or TRUE after
// SetEnumerationStopSucceeds(true), and the last error is whatever the callback left.
BOOL WINAPI EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback,
                               LONG_PTR param) {
  if (Hit("EnumResourceNamesW")) return FALSE;
  HandleEntry* entry = Find(module, Kind::kModule);
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (type != RT_RCDATA) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND), FALSE;
  // A copy: the callback may look resources up while this walks them.
  std::vector<Resource> resources = S().resources[entry->path];
  if (resources.empty()) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND), FALSE;
  for (const Resource& r : resources)
    if (!callback(module, type, MAKEINTRESOURCEW(r.id), param)) return S().enumeration_stop_succeeds;
  return TRUE;
}

// The HRSRC returned points at the stored Resource; LoadResource passes it on and LockResource and
// SizeofResource read its bytes, so these values hold only while that resource list is not
// replaced. The subject is the id in decimal, such as 1001.
HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (Hit("FindResourceW", IS_INTRESOURCE(name) ? std::to_string((uint16_t)(uintptr_t)name) : Narrow(Text(name))))
    return nullptr;
  HandleEntry* entry = Find(module, Kind::kModule);
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), nullptr;
  if (type != RT_RCDATA || !IS_INTRESOURCE(name)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND), nullptr;
  for (Resource& r : S().resources[entry->path])
    if (r.id == (uint16_t)(uintptr_t)name) return reinterpret_cast<HRSRC>(&r);
  return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC info) {
  if (Hit("LoadResource", ResourceSubject(info))) return nullptr;
  (void)module;
  return info;
}

LPVOID WINAPI LockResource(HGLOBAL data) {
  if (Hit("LockResource", ResourceSubject(data))) return nullptr;
  return data == nullptr ? nullptr : (LPVOID) reinterpret_cast<Resource*>(data)->bytes.data();
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC info) {
  if (Hit("SizeofResource", ResourceSubject(info))) return 0;
  (void)module;
  return info == nullptr ? 0 : (DWORD) reinterpret_cast<Resource*>(info)->bytes.size();
}

// The ANSI name is widened byte for byte and the open recorded before the fault check. The parent
// directory must exist, the name must not be a directory, and only CREATE_ALWAYS is modelled.
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
  std::u16string wide = FromNarrow(name);
  S().file_opens.push_back({wide, access, share, security != nullptr, disposition, flags,
                            template_file != nullptr});
  if (Hit("CreateFileA", name)) return INVALID_HANDLE_VALUE;
  if (wide.empty()) return Fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  std::u16string full = FullPath(wide), key = Key(full);
  if (!DirectoryKeyExists(Parent(key))) return Fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  if (DirectoryKeyExists(key)) return Fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
  if (disposition != CREATE_ALWAYS) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  // As Windows does, a success says whether the file was there before.
  auto it = S().files.find(key);
  // An existing file is emptied in place and keeps its listing slot; a new one is added with the
  // next order.
  if (it != S().files.end()) {
    it->second.bytes.clear();
    Fail(ERROR_ALREADY_EXISTS);
  } else {
    AddFile(full, "");
    Fail(ERROR_SUCCESS);
  }
  HandleEntry entry(Kind::kFile);
  entry.path = key;
  // The subject is the name exactly as passed, which FailCallOn and ShortenWrite match for later
  // calls on this handle.
  entry.subject = name;
  entry.writable = (access & GENERIC_WRITE) != 0;
  return NewHandle(entry);
}

// Only opening existing files is modelled; the subject is the narrowed name.
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
  S().file_opens.push_back({Text(name), access, share, security != nullptr, disposition, flags,
                            template_file != nullptr});
  if (Hit("CreateFileW", Narrow(Text(name)))) return INVALID_HANDLE_VALUE;
  std::u16string key = Key(FullPath(Text(name)));
  if (disposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  if (S().files.count(key) == 0) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  HandleEntry entry(Kind::kFile);
  entry.path = key;
  entry.subject = Narrow(Text(name));
  entry.writable = (access & GENERIC_WRITE) != 0;
  return NewHandle(entry);
}

// Data is appended, so a file holds the concatenation of its writes since the create emptied it.
// Example: after ShortenWrite("b.txt", 3), a 4-byte write appends 3 bytes, reports 3 written and
// still returns TRUE.
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (Hit("WriteFile", Subject(file))) return FALSE;
  (void)overlapped;
  HandleEntry* entry = Find(file, Kind::kFile);
  if (entry == nullptr || !entry->writable) return Fail(ERROR_INVALID_HANDLE), FALSE;
  auto shortened = S().short_writes.find(entry->subject);
  if (shortened != S().short_writes.end() && shortened->second < size) size = shortened->second;
  S().files[entry->path].bytes.append(static_cast<const char*>(data), size);
  if (written != nullptr) *written = size;
  return TRUE;
}

// Only file entries are removed; a directory or a missing name gives ERROR_FILE_NOT_FOUND.
BOOL WINAPI DeleteFileA(LPCSTR name) {
  if (Hit("DeleteFileA", name)) return FALSE;
  std::u16string key = Key(FullPath(FromNarrow(name)));
  if (S().files.erase(key) == 0) return Fail(ERROR_FILE_NOT_FOUND), FALSE;
  return TRUE;
}

// A scripted fault still closes the handle; module handles are refused here and go through
// FreeLibrary. Closing a process handle marks its Start as closed.
BOOL WINAPI CloseHandle(HANDLE handle) {
  bool fails = Hit("CloseHandle", Subject(handle));
  auto it = S().handles.find((uintptr_t)handle);
  if (it == S().handles.end() || it->second.kind == Kind::kModule) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (it->second.kind == Kind::kProcess) S().starts[it->second.start].handle_closed = true;
  S().handles.erase(it);
  return fails ? FALSE : TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  if (Hit("GetFileSizeEx", Subject(file))) return FALSE;
  HandleEntry* entry = Find(file, Kind::kFile);
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), FALSE;
  size->QuadPart = (LONGLONG)S().files[entry->path].bytes.size();
  return TRUE;
}

// Only whole-file, read-only, unnamed mappings are modelled. The mapping copies the file's bytes
// now, so later writes do not show in it; an empty file fails with ERROR_FILE_INVALID.
HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                                 DWORD size_high, DWORD size_low, LPCWSTR name) {
  if (Hit("CreateFileMappingW", Subject(file))) return nullptr;
  HandleEntry* entry = Find(file, Kind::kFile);
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), nullptr;
  if (security != nullptr || protect != PAGE_READONLY || size_high != 0 || size_low != 0 || name != nullptr)
    return Fail(ERROR_INVALID_PARAMETER), nullptr;
  const std::string& bytes = S().files[entry->path].bytes;
  if (bytes.empty()) return Fail(ERROR_FILE_INVALID), nullptr;  // an empty file cannot be mapped
  HandleEntry mapping(Kind::kMapping);
  mapping.subject = entry->subject;
  mapping.bytes = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  return NewHandle(mapping);
}

// The view is the mapping's own buffer and views holds a shared owner of it, so the bytes outlive
// the mapping handle until UnmapViewOfFile.
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size) {
  if (Hit("MapViewOfFile", Subject(mapping))) return nullptr;
  HandleEntry* entry = Find(mapping, Kind::kMapping);
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), nullptr;
  if (access != FILE_MAP_READ || offset_high != 0 || offset_low != 0 || size != 0)
    return Fail(ERROR_INVALID_PARAMETER), nullptr;
  const void* view = entry->bytes->data();
  S().views[view] = entry->bytes;
  return const_cast<void*>(view);
}

// A fault still unmaps; an address MapViewOfFile did not hand out fails with
// ERROR_INVALID_PARAMETER.
BOOL WINAPI UnmapViewOfFile(LPCVOID view) {
  bool fails = Hit("UnmapViewOfFile");
  if (S().views.erase(view) == 0) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  return fails ? FALSE : TRUE;
}

// The wait is recorded before the fault check, with its time limit and how many windows were still
// alive, so a test can see whether windows were destroyed first. A process that does not end gives
// WAIT_TIMEOUT.
DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  (void)alertable;
  HandleEntry* entry = Find(handle, Kind::kProcess);
  if (entry != nullptr) {
    S().starts[entry->start].waited = true;
    S().starts[entry->start].time_limit = milliseconds;
    S().starts[entry->start].windows_alive_at_wait = LiveWindows();
  }
  if (Hit("WaitForSingleObjectEx", Subject(handle))) return WAIT_FAILED;
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), WAIT_FAILED;
  return entry->ends ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// Marks the start as having had its exit code read.
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (Hit("GetExitCodeProcess", Subject(process))) return FALSE;
  HandleEntry* entry = Find(process, Kind::kProcess);
  if (entry == nullptr) return Fail(ERROR_INVALID_HANDLE), FALSE;
  S().starts[entry->start].exit_code_read = true;
  *exit_code = entry->exit_code;
  return TRUE;
}

int WINAPI lstrlenW(LPCWSTR text) {
  Hit("lstrlenW");
  int n = 0;
  if (text != nullptr)
    while (text[n]) ++n;
  return n;
}

// Copies at most count - 1 characters and terminates whenever count is positive: count 3 with abc
// gives ab; a count of 0 or less writes nothing.
LPWSTR WINAPI lstrcpynW(LPWSTR destination, LPCWSTR source, int count) {
  Hit("lstrcpynW");
  int i = 0;
  for (; i + 1 < count && source[i]; ++i) destination[i] = source[i];
  if (count > 0) destination[i] = 0;
  return destination;
}

HANDLE WINAPI GetProcessHeap(void) {
  Hit("GetProcessHeap");
  return (HANDLE)(uintptr_t)0x7000;
}

// Blocks come from malloc and are tracked so HeapFree can reject unknown ones and Reset can free
// leftovers; a zero size still gets one byte.
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  if (Hit("HeapAlloc")) return nullptr;
  if (heap != GetProcessHeap()) return nullptr;
  void* block = malloc(size == 0 ? 1 : size);
  memset(block, (flags & HEAP_ZERO_MEMORY) ? 0 : 0xCD, size);  // garbage unless asked
  S().heap_blocks.insert(block);
  return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  Hit("HeapFree");
  (void)heap;
  (void)flags;
  if (S().heap_blocks.erase(block) == 0) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  free(block);
  return TRUE;
}

// The text is cut to size - 1 characters and terminated; a missing or empty string fails with
// ERROR_RESOURCE_NAME_NOT_FOUND, another instance with ERROR_RESOURCE_DATA_NOT_FOUND.
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
  if (Hit("LoadStringW")) return 0;
  if (instance != Instance()) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND), 0;
  auto it = S().strings.find(id);
  if (it == S().strings.end() || it->second.empty()) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), 0;
  std::u16string text = it->second.substr(0, size - 1);
  return (int)CopyOut(text, buffer, size);
}

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  if (Hit("MessageBoxW")) return 0;
  S().boxes.push_back({owner, Text(text), Text(caption), type});
  return IDOK;
}

// The nth window created gets 0x10000 + 16n, so the first is 0x10010, and DestroyWindow turns a
// handle back into n by the reverse sum.
HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param) {
  if (Hit("CreateWindowExW")) return nullptr;
  (void)menu;
  (void)param;
  HWND handle = (HWND)(uintptr_t)(0x10000 + 16 * (S().windows.size() + 1));
  S().windows.push_back({handle, ex_style, Text(class_name), window_name != nullptr, style, x, y, width,
                         height, parent, instance});
  return handle;
}

// Example: 0x10020 gives index 2, the second window. A fault still marks the window destroyed; a
// success clears the last error.
BOOL WINAPI DestroyWindow(HWND window) {
  bool fails = Hit("DestroyWindow");
  size_t index = ((uintptr_t)window - 0x10000) / 16;
  if (index == 0 || index > S().windows.size() || S().windows[index - 1].destroyed)
    return Fail(ERROR_INVALID_HANDLE), FALSE;
  S().windows[index - 1].destroyed = true;
  if (fails) return FALSE;
  Fail(ERROR_SUCCESS);
  return TRUE;
}

// A value small enough to be an integer resource is one character passed in the pointer, and its
// lowered form returns the same way; otherwise the string is lowered in place. Only A to Z and the
// three fixed ranges are lowered, each by adding 32.
LPWSTR WINAPI CharLowerW(LPWSTR text) {
  Hit("CharLowerW");
  auto lower = [](WCHAR c) -> WCHAR {
    if (c >= L'A' && c <= L'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x410 && c <= 0x42F)) return c + 32;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    return c;
  };
  if (IS_INTRESOURCE(text)) return (LPWSTR)(uintptr_t)lower((WCHAR)(uintptr_t)text);
  for (WCHAR* p = text; *p; ++p) *p = lower(*p);
  return text;
}

// The request is recorded before the fault check, with a copy of the self-relative security
// descriptor: the DACL offset is the little-endian 32-bit value at bytes 16 to 19, the ACL's size
// the 16-bit value two bytes into it, and the copy runs to the DACL's end, or is the 20-byte
// header alone when the offset is 0.
int WINAPI SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* security) {
  DirectoryCreation creation{owner, Text(path), security != nullptr, false, {}};
  if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
    const uint8_t* sd = static_cast<const uint8_t*>(security->lpSecurityDescriptor);
    uint32_t dacl = sd[16] | (sd[17] << 8) | (sd[18] << 16) | ((uint32_t)sd[19] << 24);
    size_t size = dacl != 0 ? dacl + (sd[dacl + 2] | (sd[dacl + 3] << 8)) : 20;
    creation.descriptor.assign(sd, sd + size);
    creation.inherit_handle = security->bInheritHandle != FALSE;
  }
  S().directory_creations.push_back(creation);
  // A fault returns its scripted error as the result, or ERROR_GEN_FAILURE when scripted with 0; a
  // path already present as a directory or a file gives ERROR_ALREADY_EXISTS. The path is not
  // joined to the current directory.
  if (Hit("SHCreateDirectoryExW", Narrow(Text(path)))) return S().last_error != 0 ? (int)S().last_error : ERROR_GEN_FAILURE;
  std::u16string key = Key(Text(path));
  if (DirectoryKeyExists(key) || S().files.count(key)) return Fail(ERROR_ALREADY_EXISTS), ERROR_ALREADY_EXISTS;
  AddDirectory(Text(path));
  return ERROR_SUCCESS;
}

// The start is recorded before the fault check. The program is looked up by file name alone among
// those set with SetProgram, and its file must also exist; a Program can fail the start with its
// own error, or succeed without a process handle, leaving hProcess as the caller set it.
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  Start start{info->cbSize, info->fMask, info->hwnd, Text(info->lpVerb), Text(info->lpFile),
              Text(info->lpParameters), Text(info->lpDirectory), info->nShow};
  S().starts.push_back(start);
  // A process call's subject: the program's file name and its parameters.
  std::string subject = Narrow(BaseName(start.file) + u" " + start.parameters);
  // Example subject: setup.exe -au; the process handle carries it, so FailCallOn reaches waits and
  // exit codes for that start too.
  if (Hit("ShellExecuteExW", subject)) return FALSE;
  std::u16string file = Text(info->lpFile);
  auto program = S().programs.find(Key(BaseName(file)));
  if (!FileExists(FullPath(file)) || program == S().programs.end()) return Fail(ERROR_FILE_NOT_FOUND), FALSE;
  if (program->second.start_error != 0) return Fail(program->second.start_error), FALSE;
  if (!program->second.no_handle) {
    HandleEntry entry(Kind::kProcess);
    entry.subject = subject;
    entry.start = S().starts.size() - 1;
    entry.ends = program->second.ends;
    entry.exit_code = program->second.exit_code;
    info->hProcess = NewHandle(entry);
  }
  return TRUE;
}

// pFrom is a list of strings ended by an empty one, each recorded. A fault returns its error, or
// 0x7C when scripted with 0, and any function but FO_DELETE returns 0x7C too. Items are removed
// one at a time, so a missing item fails with ERROR_FILE_NOT_FOUND after those before it are gone.
int WINAPI SHFileOperationW(LPSHFILEOPSTRUCTW operation) {
  FileOperation record{operation->hwnd, operation->wFunc, {}, operation->pTo != nullptr, operation->fFlags};
  for (const WCHAR* p = operation->pFrom; *p; p += Text(p).size() + 1) record.from.push_back(Text(p));
  S().file_operations.push_back(record);
  if (Hit("SHFileOperationW")) return S().last_error != 0 ? (int)S().last_error : 0x7C;
  if (operation->wFunc != FO_DELETE) return 0x7C;
  for (const std::u16string& item : record.from) {
    std::u16string key = Key(FullPath(item));
    if (!DirectoryKeyExists(key) && S().files.count(key) == 0) return ERROR_FILE_NOT_FOUND;
    RemoveTree(key);
  }
  return 0;
}

}  // extern "C"
