// The served directory's files, each version mapped once. A version is a
// file identity (device, inode, size, modification and change times);
// requests share its mapping by reference, so a release renamed over the old
// name sends new requests the new file while downloads under way keep the
// old bytes.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/mapped_input.h"
#include "core/unique_fd.h"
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

// At most this many versions stay mapped between requests (the least
// recently asked for go first); the check of at most kCheckedFiles is
// remembered, with the digest of its bytes, so that a file is read whole
// once, not each time it is mapped again.
constexpr size_t kMappedFiles = 1024;
constexpr size_t kCheckedFiles = 16384;

class ServedFiles {
 public:
  // Names are looked up inside `directory`, never through a path; it is
  // closed with the last reference. Sets the signal dispositions
  // (CatchSignals), so that a file cut short while it is being mapped is
  // refused rather than fatal.
  explicit ServedFiles(UniqueFd directory);

  // The current version of the regular file `name` directly inside the
  // directory (symbolic links are not followed), or null when there is none
  // or it cannot be mapped now; `*short_of` (when given) then says whether
  // that is for want of descriptors or memory (IsShortage), which may pass.
  std::shared_ptr<const MappedVersion> Get(const std::string& name, bool* short_of = nullptr);

  // Checks the current version of `name` as Get does and remembers the
  // result, without keeping it mapped: the start-up check. Null when it
  // cannot be served.
  std::shared_ptr<const MappedVersion> Check(const std::string& name, bool* short_of = nullptr);

  // Lets go of the versions that are no longer the file under their name
  // (deleted, or replaced), so a release deleted and never asked for again
  // does not keep its disk space and its mapping for the server's life.
  // Downloads under way keep theirs until they end. A replaced file's new
  // version is checked (and its digest read) in its place, so that the
  // requests after it seldom wait for that.
  void DropStale();

  // Takes over what `other` found checking its files (each kept by the
  // file's identity, which a file of another directory does not share), so
  // that a reload reads again only the files that changed.
  void RememberChecks(ServedFiles& other);

  // The content digests of the versions known now: what the piece cache
  // keeps.
  std::unordered_set<std::string> Digests();

  // Why nothing can be served ("the directory is gone", ...), or empty when
  // the directory still exists and holds a file that can be.
  std::string Unhealthy();

  int directory() const { return directory_.get(); }
  // False when DIR was opened with search permission only: its names can be
  // looked up, not listed.
  bool listable() const { return listable_; }

 private:
  struct Entry {
    std::string name;
    std::string identity;
    tag::SiteRefusal refusal;
    tag::TagSite site;
    std::string content_digest;
    std::shared_ptr<const MappedVersion> version;  // null once unmapped
  };
  std::shared_ptr<const MappedVersion> Load(const std::string& name, bool keep, bool* short_of);
  void Touch(std::list<Entry>::iterator entry);  // under mutex_
  void Trim();                                   // under mutex_

  UniqueFd directory_;
  bool listable_;
  std::mutex mutex_;
  std::list<Entry> recent_;  // most recently asked for first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_name_;
  size_t mapped_ = 0;
  // Versions being mapped and checked: a release asked for by many clients
  // at once is read by one of them, the others wait for its result.
  std::unordered_set<std::string> loading_;
  std::condition_variable loaded_;
};

}  // namespace stubtool
