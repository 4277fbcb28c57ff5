// The served directory's files, each version mapped once. A version is a
// file identity (device, inode, size, modification time); requests share
// its mapping by reference, so a release renamed over the old name sends
// new requests the new file while downloads under way keep the old bytes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "serve_plan.h"

namespace stubtool {

// One mapped version of a file; unmapped when the last reference goes.
class MappedVersion {
 public:
  MappedVersion() = default;
  ~MappedVersion();
  MappedVersion(const MappedVersion&) = delete;
  MappedVersion& operator=(const MappedVersion&) = delete;

  ServedImage image;
  void* mapping = nullptr;
  size_t mapped_size = 0;
};

class ServedFiles {
 public:
  // `directory` stays open for the server's life: names are looked up
  // inside it, never through a path.
  explicit ServedFiles(int directory) : directory_(directory) {}

  // The current version of the regular file `name` directly inside the
  // directory (symbolic links are not followed), or null when there is none.
  std::shared_ptr<const MappedVersion> Get(const std::string& name);

 private:
  int directory_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const MappedVersion>> current_;
};

}  // namespace stubtool
