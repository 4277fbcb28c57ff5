// The served directory's files, each version mapped once. A version is a
// file identity (device, inode, size, modification time); requests share
// its mapping by reference, so a release renamed over the old name sends
// new requests the new file while downloads under way keep the old bytes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/mapped_input.h"
#include "serve/metrics.h"
#include "serve/serve_plan.h"

namespace stubtool {

// One mapped version of a file; unmapped when the last reference goes.
// Counted in the mapped files and bytes of the metrics while it lives.
struct MappedVersion {
  // Maps `name` inside `directory`; throws Error when it cannot.
  MappedVersion(int directory, const std::string& name) : input(directory, name) {
    CountMapping(1, static_cast<int64_t>(input.size()));
  }
  ~MappedVersion() { CountMapping(-1, -static_cast<int64_t>(input.size())); }

  MappedInput input;
  ServedImage image;  // over input's bytes
};

class ServedFiles {
 public:
  // `directory` stays open for the server's life: names are looked up
  // inside it, never through a path. Sets the signal dispositions
  // (CatchSignals), so that a file cut short while it is being mapped is
  // refused rather than fatal.
  explicit ServedFiles(int directory);

  // The current version of the regular file `name` directly inside the
  // directory (symbolic links are not followed), or null when there is none.
  std::shared_ptr<const MappedVersion> Get(const std::string& name);

  // Lets go of the versions that are no longer the file under their name
  // (deleted, or replaced), so a release deleted and never asked for again
  // does not keep its disk space and its mapping for the server's life.
  // Downloads under way keep theirs until they end. A replaced file's new
  // version is mapped in its place.
  void DropStale();

 private:
  int directory_;
  std::mutex mutex_;
  std::condition_variable mapped_;
  std::unordered_map<std::string, std::shared_ptr<const MappedVersion>> current_;
  std::unordered_set<std::string> mapping_;  // names being mapped now
};

}  // namespace stubtool
