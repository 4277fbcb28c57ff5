/*
 * Reads a whole file into a PeFile and checks it as an i386 PE32 image with at least 16 data
 * directories. Every section's raw data must lie within the bytes. RVAs are mapped to file offsets
 * through the section list. PeChecksum takes the output in pieces of any size: it tracks the file
 * position so that words straddling pieces pair up correctly and the checksum field is skipped.
 * Finish then folds the sum and adds the total length.
 */
#include "pe_file.h"

#include "mapped_input.h"

#include <cstring>
#include <algorithm>

namespace stubtool {
namespace {

// Testing length first keeps size - length from wrapping: offset 10, length 5, size 14 fails
// because 10 > 9.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return length <= size && offset <= size - length; }

}  // namespace

PeFile::PeFile(std::vector<uint8_t> bytes, const std::string& what) : bytes_(std::move(bytes)), what_(what) {
  auto fail = [&](const std::string& why) { return Error(what + " is not a PE32 image: " + why); };
  if (bytes_.size() < 64 || bytes_[0] != 'M' || bytes_[1] != 'Z') throw fail("no MZ header");
  nt_ = Get32(bytes_, 60);
  if (!Inside(nt_, 24, bytes_.size()) || Get32(bytes_, nt_) != 0x00004550) throw fail("no PE header");
  if (Get16(bytes_, nt_ + 4) != 0x14C) throw fail("not for the i386 machine");
  uint16_t section_count = Get16(bytes_, nt_ + 6);
  uint16_t optional_size = Get16(bytes_, nt_ + 20);
  // 96 bytes of fixed fields plus 16 eight-byte directories make 224, so every directory_offset
  // used later lies inside the bytes.
  if (optional_size < 96 + 16 * 8 || !Inside(nt_ + 24, optional_size, bytes_.size())) throw fail("short optional header");
  if (Get16(bytes_, nt_ + 24) != 0x10B) throw fail("not PE32 (PE32+ or other)");
  if (Get32(bytes_, optional_header() + 92) < 16) throw fail("fewer than 16 data directories");
  if (file_alignment() == 0 || section_alignment() == 0) throw fail("zero alignment");

  size_t table = nt_ + 24 + optional_size;
  if (!Inside(table, (uint64_t)section_count * 40, bytes_.size())) throw fail("section table past the end");
  for (uint16_t i = 0; i < section_count; ++i) {
    size_t at = table + 40 * (size_t)i;
    Section s;
    const char* name = reinterpret_cast<const char*>(&bytes_[at]);
    // An eight-byte name has no terminator, so strnlen caps the read at 8.
    s.name.assign(name, strnlen(name, 8));
    s.virtual_size = Get32(bytes_, at + 8);
    s.virtual_address = Get32(bytes_, at + 12);
    s.raw_size = Get32(bytes_, at + 16);
    s.raw_offset = Get32(bytes_, at + 20);
    s.characteristics = Get32(bytes_, at + 36);
    s.header_offset = at;
    if (!Inside(s.raw_offset, s.raw_size, bytes_.size())) throw fail("section " + s.name + " past the end");
    sections_.push_back(s);
  }
}

PeFile PeFile::Read(const std::filesystem::path& path) {
  MappedInput in(path, true);
  // The bytes are copied into the vector, so the PeFile does not depend on the mapping after this
  // returns.
  return PeFile(std::vector<uint8_t>(in.data(), in.data() + in.size()), path.string());
}

uint64_t PeFile::end_of_sections() const {
  uint64_t end = size_of_headers();
  for (const Section& s : sections_)
    if (s.raw_size != 0) end = std::max<uint64_t>(end, (uint64_t)s.raw_offset + s.raw_size);
  return end;
}

const Section* PeFile::SectionAt(uint32_t rva) const {
  for (const Section& s : sections_) {
    // The span uses whichever size is larger, and the first matching section in table order wins.
    uint32_t span = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < span) return &s;
  }
  return nullptr;
}

size_t PeFile::FileOffset(uint32_t rva, uint32_t length) const {
  const Section* s = SectionAt(rva);
  // For example, a section at 0x1000 with 0x200 raw bytes maps RVA 0x11F0 with length 0x20, but
  // rejects length 0x11, which ends past the raw data.
  if (s == nullptr || !Inside(rva - s->virtual_address, length, s->raw_size))
    throw Error(what_ + ": RVA " + std::to_string(rva) + " and " + std::to_string(length) +
                " bytes do not lie in one section's data");
  return s->raw_offset + (rva - s->virtual_address);
}

void PeChecksum::Add(const uint8_t* data, size_t size) {
  // The four bytes of the checksum field count as zero: sum around them.
  uint64_t end = position_ + size;
  if (position_ < field_ + 4 && end > field_) {
    // For example, with the field at 216, a 32-byte piece at 200 sums 16 bytes, skips 4, and then
    // sums the last 12; a piece starting at 218 skips 2 bytes.
    size_t before = position_ < field_ ? (size_t)(field_ - position_) : 0;
    AddWords(data, before);
    size_t skipped = (size_t)(std::min(field_ + 4, end) - position_);
    position_ += skipped;
    data += before + skipped;
    size -= before + skipped;
  }
  AddWords(data, size);
}

void PeChecksum::AddWords(const uint8_t* data, size_t size) {
  // Little-endian 16-bit words, wherever the piece starts.
  if (size > 0 && (position_ & 1)) {
    // At an odd file offset the byte is the high half of the word begun in the previous piece.
    sum_ += (uint64_t)data[0] << 8;
    ++data, --size, ++position_;
  }
  position_ += size;
  sum_ += SumWords(data, size);
}

uint64_t SumWords(const uint8_t* data, size_t size) {
  uint64_t wide = 0, carries = 0;
  size_t quads = size / 8;
  for (size_t i = 0; i < quads; ++i) {
    uint64_t word;
    std::memcpy(&word, data + 8 * i, 8);
    wide += word;
    carries += wide < word;
  }
  uint64_t sum = (wide & 0xFFFFFFFF) + (wide >> 32) + carries;
  // Bytes left over after the eight-byte blocks are summed two at a time, and a final odd byte
  // counts as a low half.
  for (size_t i = quads * 8; i + 1 < size; i += 2) sum += ReadLe16(data + i);
  if (size & 1) sum += data[size - 1];
  return sum;
}

uint32_t PeChecksum::Finish() const {
  // Sum of 16-bit words with the carries folded back in, plus the length.
  uint64_t sum = sum_;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint32_t)(sum + position_);
}

}  // namespace stubtool
