// Preloaded into stubtool by its tests: right after the first mapping of
// the file named by STOP_AFTER_MAPPING the process stops (SIGSTOP), so that
// a test can change that file under the mapping at a known point.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  auto real = reinterpret_cast<void* (*)(void*, size_t, int, int, int, off_t)>(dlsym(RTLD_NEXT, "mmap"));
  void* view = real(address, length, protection, flags, fd, offset);
  static bool stopped = false;
  const char* path = getenv("STOP_AFTER_MAPPING");
  struct stat mapped, named;
  if (!stopped && view != MAP_FAILED && fd >= 0 && path != nullptr && fstat(fd, &mapped) == 0 &&
      stat(path, &named) == 0 && mapped.st_dev == named.st_dev && mapped.st_ino == named.st_ino) {
    stopped = true;
    raise(SIGSTOP);
  }
  return view;
}
