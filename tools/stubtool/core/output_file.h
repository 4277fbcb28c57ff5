// An output file written under a temporary name beside its final path and
// renamed over it only when complete: a failure, or SIGINT, SIGTERM or SIGHUP
// on the way, leaves nothing behind. Only a regular file is ever replaced;
// a symbolic link is followed, and its target replaced.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace stubtool {

// SIGINT, SIGTERM, SIGHUP and SIGBUS remove the temporary file of the
// OutputFile being written, if any, then end the process as they would
// have; SIGBUS (a mapped input cut short) also says so. Called once at
// start, so that a fault in any command is reported.
void CatchSignals();

// SIGINT, SIGTERM and SIGHUP held off for this object's life, then let
// through as they would have been: for steps that must finish together, and
// for work that looks for an interruption between its pieces.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  // True when one of them has arrived since (and was not held off before).
  bool Interrupted() const;

 private:
  sigset_t old_;
};

class OutputFile {
 public:
  // A file that exists keeps its owner, group and mode; a new one gets
  // `new_mode` less the umask.
  explicit OutputFile(const std::filesystem::path& path, mode_t new_mode = 0777);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t size);
  void Write(const std::vector<uint8_t>& data) { Write(data.data(), data.size()); }
  void WriteZeros(uint64_t count);
  // Copies the first `size` bytes of the open file `fd`, mapped at `mapped`,
  // by the kernel where it can (sharing the blocks where the file system does).
  void CopyRange(int fd, const uint8_t* mapped, uint64_t size);
  // Overwrites a 32-bit field already written.
  void Patch32(uint64_t offset, uint32_t value);
  void Commit();

 private:
  void WriteRaw(const uint8_t* data, size_t size);
  // Closes and removes the temporary file unless committed.
  void Discard();

  std::filesystem::path path_;       // as the user named it, for messages
  std::string target_name_;          // the file replaced, in `directory_`
  int directory_ = -1;
  char temporary_name_[32] = {};     // in `directory_`
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace stubtool
