#include "serve/serve_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iterator>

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

// Where a tag goes in `image`; false when the file was cut short while read.
bool FindSite(ServedImage* image) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) != 0) {
    t_mapping_guard = nullptr;
    return false;
  }
  t_mapping_guard = &guard;
  image->refusal = tag::FindTagSite(image->data, image->size, &image->site);
  t_mapping_guard = nullptr;
  return true;
}

// Maps the file open at `fd` and finds where a tag goes in it, unless
// `known` (an earlier check of the same version) says so already; null when
// it is not a regular file or cannot be mapped.
std::shared_ptr<MappedVersion> Map(const std::string& name, int fd, const std::string* known_identity,
                                   tag::SiteRefusal known_refusal, const tag::TagSite& known_site) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto version = std::make_shared<MappedVersion>();
  if (st.st_size > 0) {
    void* mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return nullptr;
    version->mapping = mapping;
    version->mapped_size = static_cast<size_t>(st.st_size);
  }
  ServedImage& image = version->image;
  image.name = name;
  image.data = static_cast<const uint8_t*>(version->mapping);
  image.size = version->mapped_size;
  image.identity = Identity(st);
  image.last_modified = HttpDate(st.st_mtim.tv_sec);
  image.modified = st.st_mtim.tv_sec;
  if (known_identity != nullptr && *known_identity == image.identity) {
    image.refusal = known_refusal;
    image.site = known_site;
  } else if (!FindSite(&image)) {
    return nullptr;
  }
  return version;
}

}  // namespace

ServedFiles::ServedFiles(int directory)
    : directory_(directory), listable_((fcntl(directory, F_GETFL) & O_PATH) == 0) {
  GuardMappedReads();
}

ServedFiles::~ServedFiles() { close(directory_); }

MappedVersion::~MappedVersion() {
  if (mapping != nullptr) munmap(mapping, mapped_size);
}

void ServedFiles::Touch(std::list<Entry>::iterator entry) { recent_.splice(recent_.begin(), recent_, entry); }

void ServedFiles::Trim() {
  // Unmap from the least recently asked for; forget checks past the bound.
  for (auto entry = recent_.rbegin(); entry != recent_.rend() && mapped_ > kMappedFiles; ++entry) {
    if (entry->version != nullptr) {
      entry->version.reset();
      --mapped_;
    }
  }
  while (recent_.size() > kCheckedFiles) {
    if (recent_.back().version != nullptr) --mapped_;
    by_name_.erase(recent_.back().name);
    recent_.pop_back();
  }
}

std::shared_ptr<const MappedVersion> ServedFiles::Load(const std::string& name, bool keep) {
  struct stat st;
  if (fstatat(directory_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_name_.find(name);
    if (found != by_name_.end()) {
      if (found->second->version != nullptr) --mapped_;
      recent_.erase(found->second);
      by_name_.erase(found);
    }
    return nullptr;
  }
  const std::string identity = Identity(st);
  const std::string key = name + '\0' + identity;
  bool known = false;
  tag::SiteRefusal refusal = tag::SiteRefusal::kNotPe32;
  tag::TagSite site{};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    loaded_.wait(lock, [&] { return loading_.count(key) == 0; });
    auto found = by_name_.find(name);
    if (found != by_name_.end() && found->second->identity == identity) {
      Touch(found->second);
      if (found->second->version != nullptr) return found->second->version;
      known = true;
      refusal = found->second->refusal;
      site = found->second->site;
    }
    loading_.insert(key);
  }
  struct Done {
    ServedFiles* files;
    const std::string& key;
    ~Done() {
      std::lock_guard<std::mutex> lock(files->mutex_);
      files->loading_.erase(key);
      files->loaded_.notify_all();
    }
  } done{this, key};
  // O_NONBLOCK: a FIFO put in the directory must not stall a worker.
  int fd = openat(directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::shared_ptr<const MappedVersion> version = Map(name, fd, known ? &identity : nullptr, refusal, site);
  close(fd);
  if (version == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    recent_.push_front(Entry{name, std::string(), tag::SiteRefusal::kNotPe32, tag::TagSite{}, nullptr});
    found = by_name_.emplace(name, recent_.begin()).first;
  }
  Entry& entry = *found->second;
  Touch(found->second);
  if (entry.identity == version->image.identity && entry.version != nullptr) return entry.version;
  if (entry.version != nullptr) --mapped_;
  entry.identity = version->image.identity;
  entry.refusal = version->image.refusal;
  entry.site = version->image.site;
  entry.version = keep ? version : nullptr;
  if (keep) ++mapped_;
  Trim();
  return version;
}

std::shared_ptr<const MappedVersion> ServedFiles::Get(const std::string& name) { return Load(name, true); }

std::shared_ptr<const MappedVersion> ServedFiles::Check(const std::string& name) { return Load(name, false); }

void ServedFiles::DropStale() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto entry = recent_.begin(); entry != recent_.end();) {
    struct stat st;
    bool current = fstatat(directory_, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode) && entry->identity == Identity(st);
    if (current) {
      ++entry;
      continue;
    }
    if (entry->version != nullptr) --mapped_;
    by_name_.erase(entry->name);
    entry = recent_.erase(entry);
  }
}

std::string ServedFiles::Unhealthy() {
  struct stat st;
  // A directory removed while open keeps its descriptor, with no links.
  if (fstat(directory_, &st) != 0 || st.st_nlink == 0) return "the directory is gone";
  // What a directory that cannot be listed holds is learnt request by request.
  if (!listable_) return std::string();
  int copy = dup(directory_);
  DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) close(copy);
    return "the directory cannot be read";
  }
  rewinddir(listing);  // a copy of the descriptor shares its place in the listing
  bool servable = false;
  while (!servable) {
    dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (entry->d_name[0] != '.') servable = Check(entry->d_name) != nullptr;
  }
  closedir(listing);
  return servable ? std::string() : "nothing in the directory can be served";
}

}  // namespace stubtool
