#include "serve/serve_files.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <vector>

#include "serve/content_digest.h"
#include "serve/metrics.h"

namespace stubtool {
namespace {

std::string Identity(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof text, "%llx-%llx-%llx-%llx%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  return text;
}

std::string HttpDate(time_t when) {
  struct tm utc;
  gmtime_r(&when, &utc);
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// A file cut short under its mapping raises SIGBUS on the pages past its new
// end (a release copied over the old one in place truncates it). Mapped
// bytes are read in this process only while a version is mapped: the HTTP
// library sends from the mapping through the kernel, which reports such a
// fault as EFAULT and drops that one connection. So a fault inside the
// guard abandons the version being mapped; any other is left to kill.
thread_local sigjmp_buf* t_mapping_guard = nullptr;

void OnBusError(int, siginfo_t*, void*) {
  if (t_mapping_guard != nullptr) siglongjmp(*t_mapping_guard, 1);
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fatal, nullptr);  // the faulting read runs again and dies
}

void GuardMappedReads() {
  struct sigaction action {};
  action.sa_sigaction = &OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

// Where a tag goes in `image`, and the digest of its bytes (read in full,
// once per version, here rather than for each request); false when the
// file was cut short while read.
bool ReadImage(ServedImage* image) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) != 0) {
    t_mapping_guard = nullptr;
    return false;
  }
  t_mapping_guard = &guard;
  image->refusal = tag::FindTagSite(image->data, image->size, &image->site);
  image->content_digest = ContentDigest(image->data, image->size);
  t_mapping_guard = nullptr;
  return true;
}

bool SameVersion(const ServedImage& image, const struct stat& st) { return image.identity == Identity(st); }

// Maps the file open at `fd`; null when it is not a regular file or cannot
// be mapped.
std::shared_ptr<MappedVersion> Map(const std::string& name, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto version = std::make_shared<MappedVersion>();
  if (st.st_size > 0) {
    void* mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return nullptr;
    version->mapping = mapping;
    version->mapped_size = static_cast<size_t>(st.st_size);
    CountMapping(1, st.st_size);
  }
  ServedImage& image = version->image;
  image.name = name;
  image.data = static_cast<const uint8_t*>(version->mapping);
  image.size = version->mapped_size;
  image.identity = Identity(st);
  image.last_modified = HttpDate(st.st_mtim.tv_sec);
  if (!ReadImage(&image)) return nullptr;
  return version;
}

}  // namespace

ServedFiles::ServedFiles(int directory) : directory_(directory) { GuardMappedReads(); }

MappedVersion::~MappedVersion() {
  if (mapping == nullptr) return;
  munmap(mapping, mapped_size);
  CountMapping(-1, -static_cast<int64_t>(mapped_size));
}

std::shared_ptr<const MappedVersion> ServedFiles::Get(const std::string& name) {
  struct stat st;
  if (fstatat(directory_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.erase(name);
    return nullptr;
  }
  {
    // A new version is read in full once (its digest): requests that come
    // while another maps it wait for that one instead of reading it again.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      auto found = current_.find(name);
      if (found != current_.end() && SameVersion(found->second->image, st)) return found->second;
      if (mapping_.count(name) == 0) break;
      mapped_.wait(lock);
    }
    mapping_.insert(name);
  }
  struct Done {
    ServedFiles* files;
    const std::string& name;
    ~Done() {
      std::lock_guard<std::mutex> lock(files->mutex_);
      files->mapping_.erase(name);
      files->mapped_.notify_all();
    }
  } done{this, name};
  // O_NONBLOCK: a FIFO put in the directory must not stall a worker.
  int fd = openat(directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::shared_ptr<const MappedVersion> version = Map(name, fd);
  close(fd);
  if (version == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<const MappedVersion>& slot = current_[name];
  if (slot != nullptr && slot->image.identity == version->image.identity) return slot;
  slot = version;
  return version;
}

void ServedFiles::DropStale() {
  std::vector<std::string> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = current_.begin(); entry != current_.end();) {
      struct stat st;
      bool present = fstatat(directory_, entry->first.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      if (present && SameVersion(entry->second->image, st)) {
        ++entry;
        continue;
      }
      if (present) replaced.push_back(entry->first);
      entry = current_.erase(entry);
    }
  }
  // A release renamed over the old one is mapped and read here, so that
  // the requests after it seldom wait for its digest.
  for (const std::string& name : replaced) Get(name);
}

}  // namespace stubtool
