// The compressed middles of the served files (see splice.h), made off the
// request path by a few background threads at the lowest priority and kept
// as files in a cache directory, each mapped while it is served. A piece is
// keyed by the content digest of the file version it was made from, its
// coding and its level, so a restart or a reload of the same bytes finds
// it again; each is checked whole (its own digest) before it is first
// used, and one that is damaged is deleted and made again, never sent.
// Until a version's piece is ready, that version is sent as identity.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/unique_fd.h"
#include "serve/encoding.h"
#include "serve/serve_files.h"
#include "serve/splice.h"

namespace stubtool {

class PieceCache {
 public:
  struct Settings {
    std::string directory;  // empty: a private one, made now and removed at the end
    uint64_t max_bytes = 0;  // of all piece files together
    std::vector<Coding> codings;  // to make pieces in
    unsigned threads = 1;
    int served_directory = -1;  // never the cache too
  };
  // A directory that cannot be used is said in one line on standard error,
  // and every response is then identity: never a failed start.
  explicit PieceCache(const Settings& settings);
  // Cancels a build under way, stops the threads and removes a private
  // directory. Pieces that responses still hold stay mapped until they end.
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Queues the pieces of the version of `image` (a file of `files`) that
  // are neither ready nor failed nor queued: at start-up, on reload, and
  // when a request finds none. The job holds no mapping: the builder maps
  // the file again, and makes nothing when its digest is no longer this
  // version's (a file replaced meanwhile gets jobs of its own).
  void Want(const std::shared_ptr<ServedFiles>& files, const ServedImage& image);

  // The ready piece of the version with `digest` in `coding`, or null. A
  // piece file changed on disk since it was checked is let go (and made
  // again once wanted), not sent.
  std::shared_ptr<const Piece> Ready(const std::string& digest, Coding coding);

  // Deletes the pieces of versions no longer served (digests not in
  // `live`), in memory and on disk.
  void Sweep(const std::unordered_set<std::string>& live);

  // Cancels a build under way and what waits: the server is stopping.
  void Stop();

  // Forgets failed builds, so a reload tries them again.
  void RetryFailed();

  struct Counts {
    uint64_t pending = 0;   // queued or being made
    uint64_t built = 0;     // made since start
    uint64_t reused = 0;    // found in the directory, checked
    double build_seconds = 0;
    uint64_t bytes = 0;     // of the ready piece files
  };
  Counts counts();

  const std::string& directory() const { return path_; }

 private:
  struct Job {
    std::shared_ptr<ServedFiles> files;
    std::string name;
    std::string digest;
    Coding coding;
  };
  enum class State { kQueued, kReady, kFailed };
  struct Slot {
    State state = State::kQueued;
    std::shared_ptr<const Piece> piece;
    uint64_t file_bytes = 0;
  };
  void EraseDead(const std::unordered_set<std::string>& live);  // under mutex_
  void Work();
  void Build(const Job& job);
  std::shared_ptr<const Piece> Load(const std::string& name, const Job& job, const Cuts& cuts, std::string* why);
  std::shared_ptr<const Piece> Make(const std::string& name, const Job& job, const ServedImage& image,
                                    const Cuts& cuts, uint64_t* bytes);
  void Trouble(const std::string& line);

  std::string path_;
  bool private_ = false;
  UniqueFd directory_;
  uint64_t max_bytes_;
  std::vector<Coding> codings_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  std::map<std::string, Slot> slots_;  // by digest "." coding
  uint64_t bytes_ = 0;                 // of ready pieces and the one being written
  Counts counts_;
  bool trouble_said_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace stubtool
