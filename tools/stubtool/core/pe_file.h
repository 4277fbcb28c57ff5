// A PE32 image over bytes it does not own (a mapped file, mostly): its
// headers and sections as the byte-level layer (pe_format.h) finds them,
// with messages that name the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "pe/pe_format.h"

namespace stubtool {

class MappedInput;

constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtString = 6;
constexpr uint16_t kRtRcdata = 10;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtManifest = 24;

struct Section : pe::SectionHeader {
  std::string printable_name;
  int index;  // in the section table
};

// `value` rounded up to a multiple of `alignment`, a power of two; 64 bits
// wide, so a caller sees when it no longer fits a 32-bit field.
inline uint64_t AlignUp(uint64_t value, uint32_t alignment) { return (value + alignment - 1) & ~(uint64_t)(alignment - 1); }

class PeFile {
 public:
  // Throws Error naming `what` when the bytes are not a PE32 i386 image.
  // The bytes must outlive the PeFile and everything read from it.
  PeFile(const uint8_t* data, size_t size, const std::string& what);
  // Maps the file at `path`; the mapping lives as long as the PeFile.
  static PeFile Open(const std::filesystem::path& path);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const pe::Headers& headers() const { return headers_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::string& what() const { return what_; }
  const MappedInput* mapping() const { return mapping_.get(); }

  uint32_t Field32(uint32_t offset) const { return ReadLe32(data_ + offset); }
  uint32_t optional_field(size_t field) const { return Field32(pe::OptionalField(headers_, field)); }
  uint32_t directory_rva(int index) const { return Field32(pe::DirectoryField(headers_, index)); }
  uint32_t directory_size(int index) const { return Field32(pe::DirectoryField(headers_, index) + 4); }
  uint32_t size_of_headers() const { return optional_field(pe::kSizeOfHeadersOffset); }
  // The end of the last section's raw data: what follows is overlay.
  uint64_t end_of_sections() const;

  // The section holding `rva`, or null.
  const Section* SectionAt(uint32_t rva) const;
  // File offset of `length` bytes at `rva`, all inside one section's raw data.
  size_t FileOffset(uint32_t rva, uint32_t length) const;

 private:
  std::shared_ptr<MappedInput> mapping_;
  const uint8_t* data_;
  size_t size_;
  std::string what_;
  pe::Headers headers_;
  std::vector<Section> sections_;
};

}  // namespace stubtool
