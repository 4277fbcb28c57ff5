// Preloaded into stubtool by its tests: the first fsync stops the process
// (SIGSTOP), so that a test can signal it at a known point, with the
// temporary file complete and not yet renamed.
#include <dlfcn.h>
#include <signal.h>

extern "C" int fsync(int fd) {
  static bool stopped = false;
  if (!stopped) {
    stopped = true;
    raise(SIGSTOP);
  }
  auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
