/*
 * Writes an output file through a hidden temporary file in the same directory, then Commit closes
 * it and renames it over the target. The destructor removes the temporary file unless Commit
 * finished. Write feeds the optional checksum, while WriteRaw, used by CopyRange and Patch32,
 * bypasses it. The expected order is: writes, any Patch32 or ChecksumOfWritten calls, then Commit
 * once; after Commit the descriptor is -1.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mapped_input.h"

namespace stubtool {
namespace {

std::string Reason() { return std::strerror(errno); }

constexpr size_t kCopyBuffer = 1 << 20;

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
  std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // For example, out/app.exe gives out/.app.exe.XXXXXX, and mkstemp replaces the X's. Being in the
  // same directory keeps the later rename on one filesystem, so the target is replaced in one
  // step.
  std::string pattern = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) throw Error("cannot write " + path.string() + ": " + Reason());
  temporary_ = pattern;
  fchmod(fd_, 0755);  // an installer: runnable like the stub it came from
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) {
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
  }
}

void OutputFile::WriteRaw(const uint8_t* data, size_t size) {
  while (size > 0) {
    // Loops over short writes. A return of 0 counts as a failure, so the loop cannot spin forever.
    ssize_t n = write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("cannot write " + path_.string() + ": " + Reason());
    data += n;
    size -= (size_t)n;
  }
}

void OutputFile::Write(const uint8_t* data, size_t size) {
  if (checksum_ != nullptr) checksum_->Add(data, size);
  WriteRaw(data, size);
}

void OutputFile::WriteZeros(uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    // Zeros go through Write, so the checksum sees them too. For example, 10,000 bytes are written
    // as 4,096 + 4,096 + 1,808.
    size_t n = (size_t)std::min<uint64_t>(count, sizeof(zeros));
    Write(zeros, n);
    count -= n;
  }
}

void OutputFile::CopyFrom(const std::filesystem::path& source, uint64_t size) {
  // Read through a buffer that stays in the processor's cache, from which the
  // checksum and the write both take the bytes: they pass through once. A
  // kernel copy beside a mapped read for the checksum took a third longer.
  struct Descriptor {
    int fd;
    ~Descriptor() { if (fd >= 0) close(fd); }
  } in{open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st;
  if (in.fd < 0 || fstat(in.fd, &st) != 0) throw Error("cannot read " + source.string() + ": " + Reason());
  // A size different from the one the caller expects is reported as the file having changed.
  if ((uint64_t)st.st_size != size) throw Error(source.string() + " changed while it was being packed");
  posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buffer(kCopyBuffer);
  for (uint64_t done = 0; done < size;) {
    ssize_t n = read(in.fd, buffer.data(), (size_t)std::min<uint64_t>(buffer.size(), size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read " + source.string() + ": " + Reason());
    // End of file before `size` bytes were read means the file shrank during the copy.
    if (n == 0) throw Error(source.string() + " changed while it was being packed");
    Write(buffer.data(), (size_t)n);
    done += (uint64_t)n;
  }
}

void OutputFile::CopyRange(int fd, const uint8_t* mapped, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    loff_t from = (loff_t)done;
    // The source offset is passed explicitly, so the source descriptor's position is left alone,
    // and the output appends at fd_'s current position.
    ssize_t n = copy_file_range(fd, &from, fd_, nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here: write the mapped bytes instead
    done += (uint64_t)n;
  }
  // Whatever the kernel copy did not finish comes from the mapping. For example, if 3 MiB of 5 MiB
  // were copied, the last 2 MiB are written from mapped + 3 MiB. None of these bytes pass through
  // the checksum.
  WriteRaw(mapped + done, size - done);
}

uint32_t OutputFile::ChecksumOfWritten(uint64_t checksum_offset) {
  PeChecksum checksum(checksum_offset);
  std::vector<uint8_t> buffer(1 << 20);
  for (off_t at = 0;;) {
    // pread reads from offset 0 without moving the write position.
    ssize_t n = pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read back " + path_.string() + ": " + Reason());
    if (n == 0) break;
    checksum.Add(buffer.data(), (size_t)n);
    at += n;
  }
  return checksum.Finish();
}

void OutputFile::set_mode(unsigned mode) { fchmod(fd_, (mode_t)mode); }

void OutputFile::Patch32(uint64_t offset, uint32_t value) {
  uint8_t field[4];
  WriteLe32(field, value);
  if (pwrite(fd_, field, sizeof(field), (off_t)offset) != (ssize_t)sizeof(field))
    throw Error("cannot write " + path_.string() + ": " + Reason());
}

void OutputFile::Commit() {
  int fd = fd_;
  // fd_ is cleared first, so the destructor never closes the descriptor again, even if close
  // throws.
  fd_ = -1;
  if (close(fd) != 0) throw Error("cannot write " + path_.string() + ": " + Reason());
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw Error("cannot write " + path_.string() + ": " + Reason());
  // This is set only after the rename succeeds. On any earlier throw, the destructor still removes
  // the temporary file.
  committed_ = true;
}

}  // namespace stubtool
