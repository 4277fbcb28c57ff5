/*
 * Builds a PeFile over borrowed bytes. pe::CheckImage validates the headers, then each section
 * header is copied along with a printable name and its table index. Open stores a shared file
 * mapping in the object so that the bytes outlive it. SectionAt and FileOffset turn RVAs into file
 * offsets for readers such as the resource walker.
 */
#include "core/pe_file.h"

#include <algorithm>

#include "core/mapped_input.h"
#include "core/refusals.h"

namespace stubtool {

PeFile::PeFile(const uint8_t* data, size_t size, const std::string& what) : data_(data), size_(size), what_(what) {
  pe::ImageRefusal refusal = pe::CheckImage(data_, size_, &headers_);
  if (refusal != pe::ImageRefusal::kNone) throw Error(what + " is not a PE32 image: " + ImageRefusalText(refusal));
  for (int i = 0; i < headers_.section_count; ++i) {
    Section s;
    // Fills the pe::SectionHeader part of s in place; the added fields are set just below.
    static_cast<pe::SectionHeader&>(s) = pe::ReadSectionHeader(data_, headers_, i);
    const char* name = reinterpret_cast<const char*>(s.name);
    s.printable_name.assign(name, std::find(name, name + pe::kSectionNameSize, '\0'));
    s.index = i;
    sections_.push_back(s);
  }
}

PeFile PeFile::Open(const std::filesystem::path& path) {
  auto mapping = std::make_shared<MappedInput>(path);
  PeFile pe(mapping->data(), mapping->size(), path.string());
  pe.mapping_ = std::move(mapping);
  return pe;
}

uint64_t PeFile::end_of_sections() const {
  uint64_t end = size_of_headers();
  for (const Section& s : sections_)
    if (s.raw_size != 0) end = std::max<uint64_t>(end, (uint64_t)s.raw_offset + s.raw_size);
  return end;
}

const Section* PeFile::SectionAt(uint32_t rva) const {
  for (const Section& s : sections_) {
    // A section covers the larger of its virtual and raw sizes, so an RVA in raw data past
    // VirtualSize still finds it.
    uint32_t span = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < span) return &s;
  }
  return nullptr;
}

size_t PeFile::FileOffset(uint32_t rva, uint32_t length) const {
  const Section* s = SectionAt(rva);
  // Zero bytes may lie at the very end of a section: an empty resource laid
  // out last does.
  if (s == nullptr && length == 0 && rva != 0) s = SectionAt(rva - 1);
  if (s == nullptr || !pe::Inside(rva - s->virtual_address, length, s->raw_size))
    throw Error(what_ + ": RVA " + std::to_string(rva) + " and " + std::to_string(length) +
                " bytes do not lie in one section's data");
  // Example: RVA 0x2010 in a section at 0x2000 whose raw data starts at 0x400 gives file offset
  // 0x410.
  return s->raw_offset + (rva - s->virtual_address);
}

}  // namespace stubtool
