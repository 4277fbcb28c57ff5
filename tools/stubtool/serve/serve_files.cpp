#include "serve/serve_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <vector>

#include "core/error.h"
#include "core/signals.h"
#include "serve/content_digest.h"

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

// Where a tag goes in the ServedImage at `image`, and the digest of its
// bytes (read in full, once per version, here rather than for each
// request). A file cut short under its mapping (a release copied over the
// old one in place truncates it) faults on the pages past its new end:
// ReadMapped then abandons the read. Mapped bytes are read in this process
// only here: the HTTP library sends from the mapping through the kernel,
// which reports such a fault as EFAULT and drops that one connection.
void ReadImage(void* image) {
  ServedImage* served = static_cast<ServedImage*>(image);
  served->refusal = tag::FindTagSite(served->data, served->size, &served->site);
  served->content_digest = ContentDigest(served->data, served->size);
}

bool SameVersion(const ServedImage& image, const struct stat& st) { return image.identity == Identity(st); }

// Maps `name` inside `directory`; null when it is not a regular file, cannot
// be mapped or was cut short while it was read.
std::shared_ptr<MappedVersion> Map(int directory, const std::string& name) {
  std::shared_ptr<MappedVersion> version;
  try {
    version = std::make_shared<MappedVersion>(directory, name);
  } catch (const Error&) {
    return nullptr;
  }
  const struct stat& st = version->input.status();
  ServedImage& image = version->image;
  image.name = name;
  image.data = version->input.data();
  image.size = version->input.size();
  image.identity = Identity(st);
  image.last_modified = HttpDate(st.st_mtim.tv_sec);
  if (!ReadMapped(&ReadImage, &image)) return nullptr;
  return version;
}

}  // namespace

ServedFiles::ServedFiles(int directory) : directory_(directory) { CatchSignals(); }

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
  std::shared_ptr<const MappedVersion> version = Map(directory_, name);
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
