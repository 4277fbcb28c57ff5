// Stub images built byte by byte from a shape: the sections in table order,
// the alignments, and the resources of the resource section, whose tree is
// written depth-first (each directory followed by what it holds), unlike
// the layout pack writes, so that a reader must follow every offset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "pe/little_endian.h"
#include "pe/pe_format.h"

namespace stub_builder {

// A resource type or name: a number, or a string when `is_text`.
struct Id {
  bool is_text = false;
  uint16_t number = 0;
  std::u16string text;

  // Directory order: strings first, then numbers ascending.
  bool operator<(const Id& o) const {
    if (is_text != o.is_text) return is_text;
    return is_text ? text < o.text : number < o.number;
  }
  bool operator==(const Id& o) const { return is_text == o.is_text && number == o.number && text == o.text; }
};
inline Id Number(uint16_t number) { return {false, number, {}}; }
inline Id Text(const std::u16string& text) { return {true, 0, text}; }

struct Leaf {
  Id type, name;
  uint16_t language = 0;
  uint32_t code_page = 0;
  std::string data;
};

enum class Role { kPlain, kResources, kRelocations };

struct SectionShape {
  std::string name;
  Role role = Role::kPlain;
  uint32_t raw_size = 0;      // 0: no data in the file; resources: as large as the tree
  uint32_t virtual_size = 0;  // 0: the raw size; resources: the tree's size
  uint32_t characteristics = pe::kSectionInitializedData;
};

struct StubShape {
  uint32_t file_alignment = 0x200;
  uint32_t section_alignment = 0x1000;
  std::vector<SectionShape> sections;
  std::vector<Leaf> resources;       // any order; the first of each type, name and language is kept
  uint32_t relocation_directory = 8;  // from the relocation section's start
  uint32_t relocation_size = 0x18;
};

constexpr uint32_t kNt = 0x40;
constexpr uint32_t kSectionTable = kNt + pe::kOptionalHeaderOffset + pe::kFullOptionalHeaderSize;

inline uint32_t Align(uint64_t value, uint32_t alignment) {
  return (uint32_t)((value + alignment - 1) / alignment * alignment);
}

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { WriteLe16(b.data() + at, v); }
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { WriteLe32(b.data() + at, v); }
inline void Append16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
inline void Append32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

// Sorted into directory order, one leaf per type, name and language.
inline std::vector<Leaf> DirectoryOrder(std::vector<Leaf> leaves) {
  auto key = [](const Leaf& l) { return std::tie(l.type, l.name, l.language); };
  std::stable_sort(leaves.begin(), leaves.end(), [&](const Leaf& a, const Leaf& b) { return key(a) < key(b); });
  auto same = [&](const Leaf& a, const Leaf& b) { return key(a) == key(b); };
  leaves.erase(std::unique(leaves.begin(), leaves.end(), same), leaves.end());
  return leaves;
}

// The key of `leaf` in a directory at `depth`: 0 types, 1 names, 2 languages.
inline Id KeyAt(const Leaf& leaf, int depth) {
  return depth == 0 ? leaf.type : depth == 1 ? leaf.name : Number(leaf.language);
}

// The tree's writer: directories, strings, data entries and data appended
// where they are first needed, offsets from the section's start.
class TreeWriter {
 public:
  TreeWriter(const std::vector<Leaf>& leaves, uint32_t section_rva) : leaves_(leaves), rva_(section_rva) {}

  std::vector<uint8_t> Write() {
    Directory(0, leaves_.size(), 0);
    return std::move(b_);
  }

 private:
  uint32_t Directory(size_t begin, size_t end, int depth) {
    std::vector<std::pair<size_t, size_t>> runs;  // leaves sharing this level's key
    for (size_t i = begin; i < end;) {
      size_t j = i + 1;
      while (j < end && KeyAt(leaves_[j], depth) == KeyAt(leaves_[i], depth)) ++j;
      runs.push_back({i, j});
      i = j;
    }
    const uint32_t at = (uint32_t)b_.size();
    uint16_t named = 0;
    for (const auto& run : runs) named += KeyAt(leaves_[run.first], depth).is_text;
    b_.resize(b_.size() + 12);
    Append16(b_, named);
    Append16(b_, (uint16_t)(runs.size() - named));
    const size_t entries = b_.size();
    b_.resize(b_.size() + 8 * runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      const Id key = KeyAt(leaves_[runs[k].first], depth);
      const uint32_t name = key.is_text ? 0x80000000u | String(key.text) : key.number;
      const uint32_t target =
          depth < 2 ? 0x80000000u | Directory(runs[k].first, runs[k].second, depth + 1) : Data(leaves_[runs[k].first]);
      Put32(b_, entries + 8 * k, name);
      Put32(b_, entries + 8 * k + 4, target);
    }
    return at;
  }

  uint32_t String(const std::u16string& text) {
    const uint32_t at = (uint32_t)b_.size();
    Append16(b_, (uint16_t)text.size());
    for (char16_t c : text) Append16(b_, c);
    return at;
  }

  uint32_t Data(const Leaf& leaf) {
    b_.resize(Align(b_.size(), 4));
    const uint32_t entry = (uint32_t)b_.size();
    Append32(b_, rva_ + entry + 16);
    Append32(b_, (uint32_t)leaf.data.size());
    Append32(b_, leaf.code_page);
    Append32(b_, 0);
    b_.insert(b_.end(), leaf.data.begin(), leaf.data.end());
    return entry;
  }

  const std::vector<Leaf>& leaves_;
  uint32_t rva_;
  std::vector<uint8_t> b_;
};

// Where each section lies, and the resource tree, which depends on its address.
struct Placed {
  std::vector<uint32_t> address, virtual_size, raw_offset, raw_size;
  std::vector<uint8_t> tree;
  uint32_t headers_size = 0, image_size = 0, initialized = 0;
  uint32_t end = 0;  // of the last section's data: the file's size
};

inline Placed Place(const StubShape& shape) {
  Placed p;
  const uint32_t table_end = kSectionTable + (uint32_t)(pe::kSectionHeaderSize * shape.sections.size());
  p.headers_size = Align(table_end, shape.file_alignment);
  uint32_t address = Align(p.headers_size, shape.section_alignment), raw = p.headers_size;
  p.end = p.headers_size;
  for (const SectionShape& s : shape.sections) {
    uint32_t raw_size = s.raw_size, virtual_size = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    if (s.role == Role::kResources) {
      p.tree = TreeWriter(DirectoryOrder(shape.resources), address).Write();
      virtual_size = (uint32_t)p.tree.size();
      raw_size = Align(p.tree.size(), shape.file_alignment);
    }
    p.address.push_back(address);
    p.virtual_size.push_back(virtual_size);
    p.raw_offset.push_back(raw_size != 0 ? raw : 0);
    p.raw_size.push_back(raw_size);
    if (s.characteristics & pe::kSectionInitializedData) p.initialized += raw_size;
    if (raw_size != 0) p.end = raw + raw_size;
    raw = Align(raw + raw_size, shape.file_alignment);
    address = Align(address + std::max(virtual_size, 1u), shape.section_alignment);
  }
  p.image_size = address;
  return p;
}

inline void WriteHeaders(const StubShape& shape, const Placed& p, std::vector<uint8_t>& b) {
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, pe::kLfanewOffset, kNt);
  std::copy(pe::kNtSignature, pe::kNtSignature + 4, b.begin() + kNt);
  Put16(b, kNt + pe::kMachineOffset, pe::kMachineI386);
  Put16(b, kNt + pe::kNumberOfSectionsOffset, (uint16_t)shape.sections.size());
  Put16(b, kNt + pe::kSizeOfOptionalHeaderOffset, (uint16_t)pe::kFullOptionalHeaderSize);
  Put16(b, kNt + pe::kCharacteristicsOffset, pe::kImageExecutable | 0x0100);  // 32-bit machine
  const uint32_t o = kNt + pe::kOptionalHeaderOffset;
  Put16(b, o + pe::kMagicOffset, pe::kPe32Magic);
  Put32(b, o + pe::kSizeOfInitializedDataOffset, p.initialized);
  Put32(b, o + pe::kSectionAlignmentOffset, shape.section_alignment);
  Put32(b, o + pe::kFileAlignmentOffset, shape.file_alignment);
  Put32(b, o + pe::kSizeOfImageOffset, p.image_size);
  Put32(b, o + pe::kSizeOfHeadersOffset, p.headers_size);
  Put32(b, o + pe::kNumberOfRvaAndSizesOffset, pe::kDataDirectoryCount);
}

// The section table, and the resource and relocation directories.
inline void WriteSectionTable(const StubShape& shape, const Placed& p, std::vector<uint8_t>& b) {
  const uint32_t o = kNt + pe::kOptionalHeaderOffset;
  for (size_t i = 0; i < shape.sections.size(); ++i) {
    const SectionShape& s = shape.sections[i];
    const size_t at = kSectionTable + pe::kSectionHeaderSize * i;
    std::copy(s.name.begin(), s.name.begin() + std::min<size_t>(s.name.size(), pe::kSectionNameSize), b.begin() + at);
    Put32(b, at + pe::kSectionVirtualSizeOffset, p.virtual_size[i]);
    Put32(b, at + pe::kSectionVirtualAddressOffset, p.address[i]);
    Put32(b, at + pe::kSectionRawSizeOffset, p.raw_size[i]);
    Put32(b, at + pe::kSectionRawOffsetOffset, p.raw_offset[i]);
    Put32(b, at + pe::kSectionCharacteristicsOffset, s.characteristics);
    const uint32_t directory = o + pe::kDataDirectoryOffset;
    if (s.role == Role::kResources) {
      Put32(b, directory + pe::kResourceDirectory * pe::kDataDirectorySize, p.address[i]);
      Put32(b, directory + pe::kResourceDirectory * pe::kDataDirectorySize + 4, p.virtual_size[i]);
    }
    if (s.role == Role::kRelocations) {
      const uint32_t rva = p.address[i] + shape.relocation_directory;
      Put32(b, directory + pe::kRelocationDirectory * pe::kDataDirectorySize, rva);
      Put32(b, directory + pe::kRelocationDirectory * pe::kDataDirectorySize + 4, shape.relocation_size);
    }
  }
}

// The image of `shape`: each plain section's bytes a pattern of its own.
inline std::vector<uint8_t> BuildStub(const StubShape& shape) {
  const Placed p = Place(shape);
  std::vector<uint8_t> b(p.end);
  WriteHeaders(shape, p, b);
  WriteSectionTable(shape, p, b);
  for (size_t i = 0; i < shape.sections.size(); ++i) {
    if (shape.sections[i].role == Role::kResources) {
      std::copy(p.tree.begin(), p.tree.end(), b.begin() + p.raw_offset[i]);
      continue;
    }
    for (uint32_t k = 0; k < p.raw_size[i]; ++k) b[p.raw_offset[i] + k] = (uint8_t)(0x11 * (i + 1) + k * 7);
  }
  return b;
}

}  // namespace stub_builder
