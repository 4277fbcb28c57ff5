// Preloaded into stubtool by its tests: the process stops (SIGSTOP) right
// after it first maps the file named by STOP_AFTER_MAPPING, or first
// creates a file whose name starts with STOP_AFTER_CREATING, so that
// a test can act at a known point: change that file under the mapping, or
// signal the process halfway through its work.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

void StopOnce() {
  static bool stopped = false;
  if (stopped) return;
  stopped = true;
  raise(SIGSTOP);
}

}  // namespace

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  auto real = reinterpret_cast<void* (*)(void*, size_t, int, int, int, off_t)>(dlsym(RTLD_NEXT, "mmap"));
  void* view = real(address, length, protection, flags, fd, offset);
  const char* path = getenv("STOP_AFTER_MAPPING");
  struct stat mapped, named;
  if (view != MAP_FAILED && fd >= 0 && path != nullptr && fstat(fd, &mapped) == 0 && stat(path, &named) == 0 &&
      mapped.st_dev == named.st_dev && mapped.st_ino == named.st_ino)
    StopOnce();
  return view;
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list arguments;
    va_start(arguments, flags);
    mode = (mode_t)va_arg(arguments, int);
    va_end(arguments);
  }
  auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat"));
  int fd = real(directory, path, flags, mode);
  const char* name = getenv("STOP_AFTER_CREATING");
  const char* base = strrchr(path, '/');
  if (fd >= 0 && (flags & O_CREAT) && name != nullptr &&
      strncmp(base != nullptr ? base + 1 : path, name, strlen(name)) == 0)
    StopOnce();
  return fd;
}
