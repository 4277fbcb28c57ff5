// A PE32 image read from bytes: headers, sections and the resource tree,
// every offset and length checked against the bytes it lies in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "little_endian.h"

namespace stubtool {

// Every failure the tool reports: one clear message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kResourceDirectory = 2;
constexpr int kSecurityDirectory = 4;
constexpr int kRelocationDirectory = 5;

constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtString = 6;
constexpr uint16_t kRtRcdata = 10;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtManifest = 24;

struct Section {
  std::string name;
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t raw_size;
  uint32_t raw_offset;
  uint32_t characteristics;
  size_t header_offset;  // of its entry in the section table
};

inline uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return ReadLe16(&b[at]); }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) { return ReadLe32(&b[at]); }
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { WriteLe32(&b[at], v); }
inline uint32_t AlignUp(uint64_t value, uint32_t alignment) {
  return (uint32_t)((value + alignment - 1) / alignment * alignment);
}

class PeFile {
 public:
  // Throws Error naming `what` when the bytes are not a PE32 image.
  PeFile(std::vector<uint8_t> bytes, const std::string& what);
  static PeFile Read(const std::filesystem::path& path);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::string& what() const { return what_; }
  size_t optional_header() const { return nt_ + 24; }
  size_t checksum_offset() const { return optional_header() + 64; }
  size_t directory_offset(int index) const { return optional_header() + 96 + 8 * (size_t)index; }
  uint32_t directory_rva(int index) const { return Get32(bytes_, directory_offset(index)); }
  uint32_t directory_size(int index) const { return Get32(bytes_, directory_offset(index) + 4); }
  uint32_t size_of_headers() const { return Get32(bytes_, optional_header() + 60); }
  uint32_t file_alignment() const { return Get32(bytes_, optional_header() + 36); }
  uint32_t section_alignment() const { return Get32(bytes_, optional_header() + 32); }
  // The end of the last section's raw data: what follows is overlay.
  uint64_t end_of_sections() const;

  // The section holding `rva`, or null.
  const Section* SectionAt(uint32_t rva) const;
  // File offset of `length` bytes at `rva`, all inside one section's raw data.
  size_t FileOffset(uint32_t rva, uint32_t length) const;

 private:
  std::vector<uint8_t> bytes_;
  std::string what_;
  uint32_t nt_ = 0;
  std::vector<Section> sections_;
};

// The 16-bit little-endian words of `data` added up, not yet folded; a
// piece that starts on an even file offset. Summed 8 bytes at a time: the
// PE checksum is taken modulo 0xFFFF, where 2^16 is 1, so a 64-bit word adds
// the same as its four 16-bit words and each carry out of 64 bits adds 1.
uint64_t SumWords(const uint8_t* data, size_t size);

// The PE checksum of a file, the checksum field taken as zero; computed
// while the bytes are written, in any number of pieces.
class PeChecksum {
 public:
  explicit PeChecksum(uint64_t checksum_offset) : field_(checksum_offset) {}
  void Add(const uint8_t* data, size_t size);
  uint32_t Finish() const;

 private:
  void AddWords(const uint8_t* data, size_t size);

  uint64_t field_;
  uint64_t position_ = 0;
  uint64_t sum_ = 0;
};

}  // namespace stubtool
