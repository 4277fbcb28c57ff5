#include "core/signals.h"

#include <setjmp.h>
#include <unistd.h>

#include <cstring>

namespace stubtool {
namespace {

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The armed temporary file, for the handler: a directory descriptor and a
// short name in it, so that any output path works and a changed working
// directory does not matter.
volatile sig_atomic_t g_armed = 0;
int g_directory = -1;
char g_name[32];

// Where a fault in this thread's ReadMapped goes back to; null outside it.
thread_local sigjmp_buf* t_mapped_read = nullptr;

void OnSignal(int signal_number) {
  if (signal_number == SIGBUS && t_mapped_read != nullptr) siglongjmp(*t_mapped_read, 1);
  if (g_armed) unlinkat(g_directory, g_name, 0);  // async-signal-safe
  if (signal_number == SIGBUS) {
    static const char kWhy[] = "stubtool: an input file shrank, or reading it failed, while it was mapped\n";
    ssize_t ignored = write(STDERR_FILENO, kWhy, sizeof(kWhy) - 1);
    (void)ignored;
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered on return: ends the process as the signal would have
}

}  // namespace

void CatchSignals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kInterrupts) sigaddset(&action.sa_mask, s);
  sigaddset(&action.sa_mask, SIGBUS);
  for (int s : kInterrupts) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup: keep ignoring
    sigaction(s, &action, nullptr);
  }
  // A fault cannot be ignored: the faulting read would only run again.
  sigaction(SIGBUS, &action, nullptr);
}

void ArmTemporaryFile(int directory, const char* name) {
  g_directory = directory;
  std::strncpy(g_name, name, sizeof(g_name) - 1);
  g_armed = 1;
}

void DisarmTemporaryFile() { g_armed = 0; }

InterruptsHeld::InterruptsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool InterruptsHeld::Interrupted() const {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : kInterrupts)
    if (sigismember(&pending, s) == 1 && sigismember(&old_, s) != 1) return true;
  return false;
}

bool ReadMapped(void (*read)(void*), void* context) {
  sigjmp_buf back;
  // Saves the signal mask, so that SIGBUS is let through again after a jump.
  if (sigsetjmp(back, 1) != 0) {
    t_mapped_read = nullptr;
    return false;
  }
  t_mapped_read = &back;
  read(context);
  t_mapped_read = nullptr;
  return true;
}

}  // namespace stubtool
