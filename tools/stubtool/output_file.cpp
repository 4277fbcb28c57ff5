#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace stubtool {
namespace {

std::string Reason() { return std::strerror(errno); }

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  if (path.parent_path().empty()) pattern = "." + path.filename().string() + ".XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw Error("cannot write " + path.string() + ": " + Reason());
  fchmod(fd, 0755);  // an installer: runnable like the stub it came from
  temporary_ = pattern;
  file_ = fdopen(fd, "w+b");
  if (file_ == nullptr) {
    close(fd);
    std::filesystem::remove(temporary_);
    throw Error("cannot write " + path.string() + ": " + Reason());
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!committed_) {
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
  }
}

void OutputFile::Write(const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, file_) != size) throw Error("cannot write " + path_.string() + ": " + Reason());
  if (checksum_ != nullptr) checksum_->Add(data, size);
}

void OutputFile::WriteZeros(uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    size_t n = (size_t)std::min<uint64_t>(count, sizeof(zeros));
    Write(zeros, n);
    count -= n;
  }
}

void OutputFile::CopyFrom(const std::filesystem::path& source, uint64_t size) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(source.c_str(), "rb"), std::fclose);
  if (!in) throw Error("cannot read " + source.string() + ": " + Reason());
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t left = size;
  while (left > 0) {
    size_t n = std::fread(buffer.data(), 1, (size_t)std::min<uint64_t>(left, buffer.size()), in.get());
    if (n == 0) break;
    Write(buffer.data(), n);
    left -= n;
  }
  if (std::ferror(in.get())) throw Error("cannot read " + source.string() + ": " + Reason());
  if (left != 0 || std::fgetc(in.get()) != EOF) throw Error(source.string() + " changed while it was being packed");
}

void OutputFile::Patch(uint64_t offset, const uint8_t* data, size_t size) {
  off_t end = ftello(file_);
  if (fseeko(file_, (off_t)offset, SEEK_SET) != 0 || std::fwrite(data, 1, size, file_) != size ||
      fseeko(file_, end, SEEK_SET) != 0)
    throw Error("cannot write " + path_.string() + ": " + Reason());
}

void OutputFile::Commit() {
  if (std::fflush(file_) != 0 || std::fclose(file_) != 0) {
    file_ = nullptr;
    throw Error("cannot write " + path_.string() + ": " + Reason());
  }
  file_ = nullptr;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw Error("cannot write " + path_.string() + ": " + Reason());
  committed_ = true;
}

}  // namespace stubtool
