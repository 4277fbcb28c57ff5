#include "serve/piece_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/error.h"
#include "core/mapped_input.h"
#include "core/signals.h"
#include "serve/content_digest.h"
#include "serve/piece_coder.h"

namespace stubtool {
namespace {

// Jobs waiting at most; each holds its version mapped. Versions past it are
// wanted again by their next request.
constexpr size_t kMaxQueued = 256;

// A piece file: this header, then the coded bytes.
//
//   0   8  "EXSPIECE"
//   8   4  format (1)
//   12  4  coding (1 gzip, 2 zstd)
//   16  4  level
//   20  4  CRC-32 of the raw middle
//   24  8  head_end        the cuts of the file it was made from
//   32  8  middle_end
//   40  8  size of the coded bytes
//   48  32 content digest of the file (hex)
//   80  32 digest of the coded bytes (hex)
constexpr size_t kHeaderSize = 112;
constexpr char kMagic[8] = {'E', 'X', 'S', 'P', 'I', 'E', 'C', 'E'};

void Put(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t Get(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

int LevelOf(Coding coding) { return coding == Coding::kGzip ? kGzipLevel : kZstdLevel; }

std::string PieceName(const std::string& digest, Coding coding) {
  return digest + "." + CodingName(coding) + "." + std::to_string(LevelOf(coding)) + ".piece";
}

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A piece file, checked and mapped, and what its name led to then, so that
// a request can see whether the file changed since. No descriptor stays
// open: the mapping holds the file.
struct MappedPiece : Piece {
  ~MappedPiece() override {
    if (base != nullptr) munmap(base, length);
  }
  std::string name;
  void* base = nullptr;
  size_t length = 0;
  struct stat checked {};
};

// Copies mapped bytes of a file version; a fault (the file cut short) ends it.
struct CopyStep {
  const uint8_t* from;
  uint8_t* into;
  size_t size;
};
void CheckImage(void* context) {
  ServedImage* image = static_cast<ServedImage*>(context);
  image->refusal = tag::FindTagSite(image->data, image->size, &image->site);
  image->content_digest = ContentDigest(image->data, image->size);
}

void CopyMapped(void* context) {
  CopyStep* step = static_cast<CopyStep*>(context);
  std::memcpy(step->into, step->from, step->size);
}

// Removes every file in `directory` that `doomed` picks.
template <typename Pick>
void RemoveFiles(int directory, Pick doomed) {
  UniqueFd copy(dup(directory));
  if (!copy.valid()) return;
  DIR* listing = fdopendir(copy.get());
  if (listing == nullptr) return;
  copy.Release();
  rewinddir(listing);
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && doomed(name)) names.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) unlinkat(directory, name.c_str(), 0);
}

// "<32 hex>.<coding>.<level>.piece", or the same behind a dot and ahead of
// ".<pid>.tmp" for one being written: the only names the cache ever removes,
// so a --cache-dir that holds other files keeps them.
bool IsPieceName(const std::string& name, bool temporary) {
  std::string rest = name;
  if (temporary) {
    if (rest.size() < 2 || rest[0] != '.' || rest.compare(rest.size() - 4, 4, ".tmp") != 0) return false;
    rest = rest.substr(1, rest.size() - 5);
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || rest.find_first_not_of("0123456789", dot + 1) != std::string::npos) return false;
    rest.resize(dot);
  }
  if (rest.size() < 33 || rest.find_first_not_of("0123456789abcdef") != 32 || rest[32] != '.') return false;
  for (Coding coding : {Coding::kGzip, Coding::kZstd})
    for (int level = 1; level <= 22; ++level)
      if (rest.compare(33, std::string::npos, std::string(CodingName(coding)) + "." + std::to_string(level) + ".piece") == 0)
        return true;
  return false;
}

}  // namespace

PieceCache::PieceCache(const Settings& settings) : max_bytes_(settings.max_bytes), codings_(settings.codings) {
  if (codings_.empty()) return;
  path_ = settings.directory;
  if (path_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stubtool-pieces.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      private_ = true;
    } else {
      Trouble("cannot make a private piece cache in " + pattern + ": " + std::strerror(errno));
      path_ = pattern;
    }
  }
  // A named directory that is not there yet is made (its parent is not).
  if (!path_.empty() && !private_) mkdir(path_.c_str(), 0700);
  if (!path_.empty()) directory_.Reset(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_.valid() && !trouble_said_)
    Trouble("cannot open the piece cache " + path_ + ": " + std::strerror(errno));
  // The served directory itself would serve the pieces as downloads.
  struct stat cache_status, served_status;
  if (directory_.valid() && settings.served_directory >= 0 && fstat(directory_.get(), &cache_status) == 0 &&
      fstat(settings.served_directory, &served_status) == 0 && cache_status.st_dev == served_status.st_dev &&
      cache_status.st_ino == served_status.st_ino) {
    directory_.Reset();
    private_ = false;
    Trouble("the piece cache " + path_ + " is the served directory: give --cache-dir another");
  }
  // Half-written pieces of an earlier run.
  if (directory_.valid())
    RemoveFiles(directory_.get(), [](const std::string& name) { return IsPieceName(name, true); });
  // The builders take no signal meant for the process (the server waits
  // for those on its main thread) but the faults of a mapped file cut short.
  sigset_t all, old;
  sigfillset(&all);
  for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const unsigned threads = settings.threads == 0 ? 1 : settings.threads;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PieceCache::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  work_.notify_all();
}

PieceCache::~PieceCache() {
  Stop();
  for (std::thread& thread : threads_) thread.join();
  if (private_ && directory_.valid()) {
    RemoveFiles(directory_.get(), [](const std::string&) { return true; });
    directory_.Reset();
    rmdir(path_.c_str());
  }
}

void PieceCache::Trouble(const std::string& line) {
  // One line until things work again: a full disk is not a log flood.
  if (trouble_said_) return;
  trouble_said_ = true;
  std::cerr << "stubtool: " << line << "; sending identity meanwhile\n";
}

void PieceCache::Want(const std::shared_ptr<ServedFiles>& files, const ServedImage& image) {
  if (codings_.empty() || !directory_.valid() || files == nullptr) return;
  const std::string& digest = image.content_digest;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Coding coding : codings_) {
      const std::string key = digest + "." + CodingName(coding);
      if (slots_.count(key) != 0 || queue_.size() >= kMaxQueued || stop_) continue;
      slots_[key] = Slot{};
      queue_.push_back(Job{files, image.name, digest, coding});
      ++counts_.pending;
      queued = true;
    }
  }
  if (queued) work_.notify_all();
}

std::shared_ptr<const Piece> PieceCache::Ready(const std::string& digest, Coding coding) {
  const std::string key = digest + "." + CodingName(coding);
  std::shared_ptr<const Piece> piece;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto slot = slots_.find(key);
    if (slot == slots_.end() || slot->second.state != State::kReady) return nullptr;
    piece = slot->second.piece;
  }
  // Written to, replaced or deleted since it was checked: its bytes are no
  // longer known.
  const MappedPiece& mapped = static_cast<const MappedPiece&>(*piece);
  struct stat now;
  if (fstatat(directory_.get(), mapped.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameStat(now, mapped.checked))
    return piece;
  std::lock_guard<std::mutex> lock(mutex_);
  auto slot = slots_.find(key);
  if (slot != slots_.end() && slot->second.piece == piece) {
    std::cerr << "stubtool: the piece " << PieceName(digest, coding) << " changed on disk: making it again\n";
    bytes_ -= slot->second.file_bytes;
    slots_.erase(slot);
    unlinkat(directory_.get(), PieceName(digest, coding).c_str(), 0);
  }
  return nullptr;
}

void PieceCache::Sweep(const std::unordered_set<std::string>& live) {
  if (!directory_.valid()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseDead(live);
  }
  // On disk too, without the lock that requests take: what no version
  // served now names.
  RemoveFiles(directory_.get(), [&](const std::string& name) {
    return IsPieceName(name, false) && live.count(name.substr(0, 32)) == 0;
  });
}

void PieceCache::EraseDead(const std::unordered_set<std::string>& live) {
  for (auto slot = slots_.begin(); slot != slots_.end();) {
    const std::string digest = slot->first.substr(0, slot->first.find('.'));
    if (live.count(digest) != 0 || slot->second.state == State::kQueued) {
      ++slot;
      continue;
    }
    bytes_ -= slot->second.file_bytes;
    slot = slots_.erase(slot);
  }
}

void PieceCache::RetryFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto slot = slots_.begin(); slot != slots_.end();)
    slot = slot->second.state == State::kFailed ? slots_.erase(slot) : std::next(slot);
  trouble_said_ = false;
}

PieceCache::Counts PieceCache::counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts counts = counts_;
  counts.bytes = bytes_;
  return counts;
}

void PieceCache::Work() {
  // The lowest priority this thread may take: pieces are made with what
  // serving leaves. Refused (a sandbox without it), they are made anyway.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Build(job);
  }
}

void PieceCache::Build(const Job& job) {
  const std::string key = job.digest + "." + CodingName(job.coding);
  const std::string name = PieceName(job.digest, job.coding);
  // The file as it is now, checked as the server checks it.
  std::unique_ptr<MappedInput> input;
  try {
    input = std::make_unique<MappedInput>(job.files->directory(), job.name);
  } catch (const Error&) {
  }
  ServedImage image;
  if (input != nullptr) {
    image.data = input->data();
    image.size = input->size();
    if (!ReadMapped(&CheckImage, &image)) image.content_digest.clear();
  }
  const Cuts cuts = CutFile(image.refusal, image.site, image.size);
  std::shared_ptr<const Piece> piece;
  uint64_t bytes = 0;
  bool reused = false;
  const auto began = std::chrono::steady_clock::now();
  // Another version under the name now: no piece of it is ever filed under this one's digest.
  if (image.content_digest == job.digest && cuts.middle_end > cuts.head_end) {
    std::string why;
    piece = Load(name, job, cuts, &why);
    reused = piece != nullptr;
    if (piece == nullptr && !why.empty()) {
      std::cerr << "stubtool: the piece " << name << " is damaged (" << why << "): making it again\n";
      unlinkat(directory_.get(), name.c_str(), 0);
    }
    if (piece == nullptr && !stop_) piece = Make(name, job, image, cuts, &bytes);
    if (piece != nullptr) bytes = static_cast<const MappedPiece&>(*piece).length;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::lock_guard<std::mutex> lock(mutex_);
  --counts_.pending;
  auto slot = slots_.find(key);
  if (slot == slots_.end() || slot->second.state != State::kQueued) return;  // swept meanwhile
  if (image.content_digest != job.digest) {
    // Replaced before it was read: wanted again if that version comes back.
    slots_.erase(slot);
    return;
  }
  if (piece == nullptr) {
    slot->second.state = State::kFailed;
    return;
  }
  slot->second.state = State::kReady;
  slot->second.piece = piece;
  slot->second.file_bytes = bytes;
  bytes_ += bytes;
  if (reused) {
    ++counts_.reused;
  } else {
    ++counts_.built;
    counts_.build_seconds += seconds;
  }
}

std::shared_ptr<const Piece> PieceCache::Load(const std::string& name, const Job& job, const Cuts& cuts,
                                              std::string* why) {
  UniqueFd fd(openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return nullptr;  // none yet (or none that can be read: made again)
  auto piece = std::make_shared<MappedPiece>();
  if (fstat(fd.get(), &piece->checked) != 0 || !S_ISREG(piece->checked.st_mode)) {
    *why = "not a regular file";
    return nullptr;
  }
  if (static_cast<uint64_t>(piece->checked.st_size) <= kHeaderSize) {
    *why = "cut short";
    return nullptr;
  }
  piece->length = static_cast<size_t>(piece->checked.st_size);
  piece->base = mmap(nullptr, piece->length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (piece->base == MAP_FAILED) {
    piece->base = nullptr;
    *why = std::strerror(errno);
    return nullptr;
  }
  piece->name = name;
  const uint8_t* header = static_cast<const uint8_t*>(piece->base);
  const uint64_t coded = Get(header + 40, 8);
  if (std::memcmp(header, kMagic, 8) != 0 || Get(header + 8, 4) != 1 ||
      Get(header + 12, 4) != static_cast<uint64_t>(job.coding) ||
      Get(header + 16, 4) != static_cast<uint64_t>(LevelOf(job.coding)) || Get(header + 24, 8) != cuts.head_end ||
      Get(header + 32, 8) != cuts.middle_end ||
      job.digest.size() != 32 || std::memcmp(header + 48, job.digest.data(), 32) != 0) {
    *why = "its header does not match the file";
    return nullptr;
  }
  if (coded != piece->length - kHeaderSize) {
    *why = "cut short or grown";
    return nullptr;
  }
  // Read whole, once, where a fault is caught: a file cut short under the
  // mapping ends the check, not the server.
  struct Check {
    const uint8_t* data;
    size_t size;
    std::string digest;
  } check{header + kHeaderSize, static_cast<size_t>(coded), {}};
  if (!ReadMapped([](void* c) {
        Check* check = static_cast<Check*>(c);
        check->digest = ContentDigest(check->data, check->size);
      }, &check) ||
      check.digest.size() != 32 || std::memcmp(header + 80, check.digest.data(), 32) != 0) {
    *why = "its bytes do not match its digest";
    return nullptr;
  }
  if (job.coding == Coding::kGzip && !EndsWithSyncFlush(check.data, check.size)) {
    *why = "its deflate blocks do not end in a sync flush";
    return nullptr;
  }
  piece->coding = job.coding;
  piece->cuts = cuts;
  piece->data = check.data;
  piece->size = check.size;
  piece->crc = static_cast<uint32_t>(Get(header + 20, 4));
  piece->digest = check.digest;
  return piece;
}

std::shared_ptr<const Piece> PieceCache::Make(const std::string& name, const Job& job, const ServedImage& image,
                                              const Cuts& cuts, uint64_t* bytes) {
  const std::string temporary = "." + name + "." + std::to_string(getpid()) + ".tmp";
  UniqueFd fd(openat(directory_.get(), temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  if (!fd.valid()) {
    std::lock_guard<std::mutex> lock(mutex_);
    Trouble("cannot write in the piece cache " + path_ + ": " + std::strerror(errno));
    return nullptr;
  }
  uint8_t header[kHeaderSize] = {};
  uint64_t written = 0;
  int error_number = 0;
  bool over_budget = false;
  auto write_all = [&](const uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = write(fd.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_number = n < 0 ? errno : ENOSPC;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  bool made = write_all(header, sizeof header);
  std::string error;
  uint32_t crc = 0;
  if (made) {
    // The budget counts a piece while it grows.
    auto sink = [&](const uint8_t* data, size_t size) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes_ + size > max_bytes_) {
          over_budget = true;
          return false;
        }
        bytes_ += size;
      }
      written += size;
      return write_all(data, size);
    };
    const uint8_t* middle = image.data + cuts.head_end;
    auto source = [middle](uint64_t at, size_t size, uint8_t* into) {
      CopyStep step{middle + at, into, size};
      return ReadMapped(&CopyMapped, &step);
    };
    made = CompressPiece(job.coding, LevelOf(job.coding), cuts.middle_end - cuts.head_end, source, sink, &crc,
                         &error, &stop_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= written;  // counted again, as the file, once it is ready
    if (!made && over_budget) Trouble("the piece cache " + path_ + " is full (--cache-max-bytes)");
    else if (!made && error_number != 0) Trouble("cannot write in the piece cache " + path_ + ": " + std::strerror(error_number));
  }
  // The coded bytes' digest, read back from the file as written.
  if (made) {
    std::memcpy(header, kMagic, 8);
    Put(header + 8, 1, 4);
    Put(header + 12, static_cast<uint64_t>(job.coding), 4);
    Put(header + 16, static_cast<uint64_t>(LevelOf(job.coding)), 4);
    Put(header + 20, crc, 4);
    Put(header + 24, cuts.head_end, 8);
    Put(header + 32, cuts.middle_end, 8);
    Put(header + 40, written, 8);
    std::memcpy(header + 48, image.content_digest.data(), 32);
    void* map = mmap(nullptr, kHeaderSize + written, PROT_READ, MAP_SHARED, fd.get(), 0);
    made = map != MAP_FAILED && fsync(fd.get()) == 0;
    if (map != MAP_FAILED) {
      const std::string digest = ContentDigest(static_cast<const uint8_t*>(map) + kHeaderSize, written);
      std::memcpy(header + 80, digest.data(), 32);
      munmap(map, kHeaderSize + written);
    }
    made = made && pwrite(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           fsync(fd.get()) == 0 && renameat(directory_.get(), temporary.c_str(), directory_.get(), name.c_str()) == 0;
    if (!made) {
      std::lock_guard<std::mutex> lock(mutex_);
      Trouble("cannot write in the piece cache " + path_ + ": " + std::strerror(errno));
    }
  }
  if (!made) {
    unlinkat(directory_.get(), temporary.c_str(), 0);
    return nullptr;
  }
  std::string why;
  std::shared_ptr<const Piece> piece = Load(name, job, cuts, &why);
  if (piece != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    trouble_said_ = false;
  }
  *bytes = kHeaderSize + written;
  return piece;
}

}  // namespace stubtool
