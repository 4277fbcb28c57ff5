#include "serve/serve_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/signals.h"
#include "serve/content_digest.h"
#include "serve/descriptor_limit.h"

namespace stubtool {
namespace {

// `value` in lower-case hex, no leading zeros, after `out`.
void AppendHex(std::string* out, unsigned long long value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out->push_back(digits[--n]);
}

// `time` as hex seconds and nine decimal digits of nanoseconds.
void AppendTime(std::string* out, const timespec& time) {
  AppendHex(out, static_cast<unsigned long long>(time.tv_sec));
  long nanoseconds = time.tv_nsec;
  char decimal[9];
  for (int i = 8; i >= 0; --i, nanoseconds /= 10) decimal[i] = static_cast<char>('0' + nanoseconds % 10);
  out->append(decimal, sizeof decimal);
}

// Computed for every request (a file renamed over is a new version at
// once), so without printf: "dev-ino-size-mtime-ctime". A rewrite in place
// can keep the size and, set back by hand (touch -r, rsync -t), the
// modification time; the change time it cannot keep, as no caller can set
// it. A new identity is a new version, its digest read anew.
std::string Identity(const struct stat& st) {
  std::string text;
  text.reserve(80);
  AppendHex(&text, static_cast<unsigned long long>(st.st_dev));
  text.push_back('-');
  AppendHex(&text, static_cast<unsigned long long>(st.st_ino));
  text.push_back('-');
  AppendHex(&text, static_cast<unsigned long long>(st.st_size));
  text.push_back('-');
  AppendTime(&text, st.st_mtim);
  text.push_back('-');
  AppendTime(&text, st.st_ctim);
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
// bytes (read whole, once per version, rather than for each request). A
// file cut short under its mapping (a release copied over the old one in
// place truncates it) faults on the pages past its new end: ReadMapped then
// abandons the read. Mapped bytes are read in this process only here: the
// HTTP library sends from the mapping through the kernel, which reports
// such a fault as EFAULT and drops that one connection.
void ReadImage(void* image) {
  ServedImage* served = static_cast<ServedImage*>(image);
  served->refusal = tag::FindTagSite(served->data, served->size, &served->site);
  served->content_digest = ContentDigest(served->data, served->size);
}

// What an earlier check of a version found.
struct Known {
  std::string identity;
  tag::SiteRefusal refusal = tag::SiteRefusal::kNotPe32;
  tag::TagSite site{};
  std::string content_digest;
};

// Maps `name` inside `directory` and finds where a tag goes in it and the
// digest of its bytes, unless an earlier check of the same version (`known`)
// says so already; null when it is not a regular file, cannot be mapped or
// was cut short while it was read; `*short_of` says whether it could not be
// opened or mapped for want of descriptors or memory.
std::shared_ptr<MappedVersion> Map(int directory, const std::string& name, const Known* known, bool* short_of) {
  std::shared_ptr<MappedVersion> version;
  try {
    version = std::make_shared<MappedVersion>(directory, name);
  } catch (const Error&) {
    *short_of = IsShortage(errno);  // as the failed open or mmap left it: unwinding keeps it
    return nullptr;
  } catch (const std::bad_alloc&) {
    *short_of = true;
    return nullptr;
  }
  const struct stat& st = version->input.status();
  ServedImage& image = version->image;
  image.name = name;
  image.data = version->input.data();
  image.size = version->input.size();
  image.identity = Identity(st);
  image.last_modified = HttpDate(st.st_mtim.tv_sec);
  image.modified = st.st_mtim.tv_sec;
  if (known != nullptr && known->identity == image.identity) {
    image.refusal = known->refusal;
    image.site = known->site;
    image.content_digest = known->content_digest;
  } else if (!ReadMapped(&ReadImage, &image)) {
    return nullptr;
  }
  return version;
}

}  // namespace

ServedFiles::ServedFiles(UniqueFd directory)
    : directory_(std::move(directory)), listable_((fcntl(directory_.get(), F_GETFL) & O_PATH) == 0) {
  CatchSignals();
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

std::shared_ptr<const MappedVersion> ServedFiles::Load(const std::string& name, bool keep, bool* short_of) {
  bool ignored = false;
  if (short_of == nullptr) short_of = &ignored;
  *short_of = false;
  struct stat st;
  if (fstatat(directory_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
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
  Known before;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    loaded_.wait(lock, [&] { return loading_.count(key) == 0; });
    auto found = by_name_.find(name);
    if (found != by_name_.end() && found->second->identity == identity) {
      Touch(found->second);
      if (found->second->version != nullptr) return found->second->version;
      known = true;
      before = Known{identity, found->second->refusal, found->second->site, found->second->content_digest};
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
  std::shared_ptr<const MappedVersion> version = Map(directory_.get(), name, known ? &before : nullptr, short_of);
  if (version == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    recent_.push_front(
        Entry{name, std::string(), tag::SiteRefusal::kNotPe32, tag::TagSite{}, std::string(), nullptr});
    found = by_name_.emplace(name, recent_.begin()).first;
  }
  Entry& entry = *found->second;
  Touch(found->second);
  if (entry.identity == version->image.identity && entry.version != nullptr) return entry.version;
  if (entry.version != nullptr) --mapped_;
  entry.identity = version->image.identity;
  entry.refusal = version->image.refusal;
  entry.site = version->image.site;
  entry.content_digest = version->image.content_digest;
  entry.version = keep ? version : nullptr;
  if (keep) ++mapped_;
  Trim();
  return version;
}

std::shared_ptr<const MappedVersion> ServedFiles::Get(const std::string& name, bool* short_of) {
  return Load(name, true, short_of);
}

std::shared_ptr<const MappedVersion> ServedFiles::Check(const std::string& name, bool* short_of) {
  return Load(name, false, short_of);
}

void ServedFiles::DropStale() {
  std::vector<std::string> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = recent_.begin(); entry != recent_.end();) {
      struct stat st;
      bool present = fstatat(directory_.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode);
      if (present && entry->identity == Identity(st)) {
        ++entry;
        continue;
      }
      if (present) replaced.push_back(entry->name);
      if (entry->version != nullptr) --mapped_;
      by_name_.erase(entry->name);
      entry = recent_.erase(entry);
    }
  }
  for (const std::string& name : replaced) Check(name);
}

std::unordered_set<std::string> ServedFiles::Digests() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_set<std::string> digests;
  for (const Entry& entry : recent_)
    if (!entry.content_digest.empty()) digests.insert(entry.content_digest);
  return digests;
}

void ServedFiles::RememberChecks(ServedFiles& other) {
  std::vector<Entry> known;
  {
    std::lock_guard<std::mutex> lock(other.mutex_);
    for (const Entry& entry : other.recent_)
      known.push_back(Entry{entry.name, entry.identity, entry.refusal, entry.site, entry.content_digest, nullptr});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : known) {
    if (by_name_.count(entry.name) != 0) continue;
    recent_.push_back(std::move(entry));
    by_name_.emplace(recent_.back().name, std::prev(recent_.end()));
  }
  Trim();
}

std::string ServedFiles::Unhealthy() {
  struct stat st;
  // A directory removed while open keeps its descriptor, with no links.
  if (fstat(directory_.get(), &st) != 0 || st.st_nlink == 0) return "the directory is gone";
  // What a directory that cannot be listed holds is learnt request by request.
  if (!listable_) return std::string();
  // Short of descriptors or memory, the files are still there: a request
  // is then told to come back (503), and the health stays what it is.
  UniqueFd copy(dup(directory_.get()));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.valid() ? fdopendir(copy.get()) : nullptr, &closedir);
  if (listing == nullptr) return IsShortage(errno) ? std::string() : "the directory cannot be read";
  copy.Release();  // the listing's now
  rewinddir(listing.get());  // a copy of the descriptor shares its place in the listing
  bool short_of = false;
  while (dirent* entry = readdir(listing.get()))
    if (entry->d_name[0] != '.' && (Check(entry->d_name, &short_of) != nullptr || short_of)) return std::string();
  return "nothing in the directory can be served";
}

}  // namespace stubtool
