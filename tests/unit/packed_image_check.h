// A packed image written into memory, and the rules every packed image
// keeps, checked from its bytes against the stub's: for pack's plan tests
// and its fuzzer. Each check gives the first rule broken, or "" for none.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/pack_plan.h"
#include "core/pack_writer.h"
#include "payload/payload_record.h"
#include "core/pe_file.h"
#include "core/resources.h"

namespace packed_image {

// The bytes of a payload file: a pattern of its own for each path.
inline uint32_t Seed(const std::filesystem::path& path) {
  // The hash mixes each byte of the path's native string into the running value with an xor
  // followed by a multiply. The aim is that different paths usually get different seeds, and so
  // different byte patterns.
  uint32_t hash = 2166136261u;
  for (char c : path.native()) hash = (hash ^ (uint8_t)c) * 16777619u;
  return hash;
}
// On its own, offset * 7 repeats every 256 bytes. The offset >> 9 term adds one for each 512
// bytes. So byte 0 is seed and byte 512 is seed + 1, while bytes 0 and 256 still match.
inline uint8_t PayloadByte(uint32_t seed, uint64_t offset) { return (uint8_t)(seed + offset * 7 + (offset >> 9)); }

// The image in memory; each payload file handed over in pieces of `piece` bytes.
class MemorySink : public stubtool::ImageSink {
 public:
  // piece is the largest chunk ReadPayload hands to take at one time. It mirrors a reader that
  // delivers a file in blocks.
  explicit MemorySink(size_t piece) : piece_(piece) {}

  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  // resize value-initializes the new bytes, so this appends count zeros.
  void WriteZeros(uint64_t count) override { bytes.resize(bytes.size() + count); }
  // No file is opened. The bytes are made from the path's seed and their offset, so CheckRecord
  // can regenerate them independently. For example, a 4097-byte file with a piece of 4096 arrives
  // as 4096 bytes, then 1.
  void ReadPayload(const std::filesystem::path& path, uint64_t size, const Take& take) override {
    const uint32_t seed = Seed(path);
    // One buffer is reused for every chunk. Only its first n bytes are meaningful on each call.
    std::vector<uint8_t> piece(piece_);
    for (uint64_t done = 0; done < size;) {
      const size_t n = (size_t)std::min<uint64_t>(piece_, size - done);
      for (size_t i = 0; i < n; ++i) piece[i] = PayloadByte(seed, done + i);
      take(piece.data(), n);
      done += n;
    }
  }

  // bytes is public so that WriteToMemory can patch the checksum into the finished image and then
  // move the buffer out.
  std::vector<uint8_t> bytes;

 private:
  size_t piece_;
};

// WritePackedImage returns the checksum only after every byte has passed through the sink. The
// value is then stored at the plan's checksum_field offset. A piece of 3 puts later pieces at odd
// offsets, which tests that the checksum does not depend on how the data is split.
inline std::vector<uint8_t> WriteToMemory(const stubtool::PackPlan& plan, size_t piece = 4096) {
  MemorySink sink(piece);
  const uint32_t checksum = stubtool::WritePackedImage(plan, sink);
  WriteLe32(sink.bytes.data() + plan.checksum_field, checksum);
  return std::move(sink.bytes);
}

inline std::string Hex(uint64_t value) {
  char text[24];
  // With the '#' flag, nonzero values get a 0x prefix, but zero prints as plain "0". 24 characters
  // hold 0x, 16 hex digits and the terminator.
  std::snprintf(text, sizeof(text), "%#llx", (unsigned long long)value);
  return text;
}
inline std::string Differs(const std::string& what, uint64_t expected, uint64_t got) {
  return what + ": expected " + Hex(expected) + ", got " + Hex(got);
}

// The stub's sections that the resource and relocation directories point into.
struct Roles {
  // -1 marks a role the stub has no section for.
  int resources = -1, relocations = -1;
};
inline Roles FindRoles(const stubtool::PeFile& stub) {
  // A relocation RVA of 0 means the stub has no relocations, so no section is looked up. A null
  // SectionAt result also yields -1.
  const stubtool::Section* rsrc = stub.SectionAt(stub.directory_rva(pe::kResourceDirectory));
  const uint32_t reloc_rva = stub.directory_rva(pe::kRelocationDirectory);
  const stubtool::Section* reloc = reloc_rva != 0 ? stub.SectionAt(reloc_rva) : nullptr;
  return {rsrc != nullptr ? rsrc->index : -1, reloc != nullptr ? reloc->index : -1};
}

// The runs of the plan in file order, apart, and inside the file.
inline std::string CheckRuns(const stubtool::PackPlan& plan) {
  // end is where the previous run stopped. A run may start exactly there, or leave a gap, but may
  // not start before it. For example, runs (0, 0x400) then (0x400, 0x200) pass, while a second run
  // starting at 0x3FF overlaps.
  uint64_t end = 0;
  for (const stubtool::ImageRun& run : plan.runs) {
    if (run.offset < end) return Differs("a run overlaps the one before: it starts at", end, run.offset);
    end = run.offset + run.size;
  }
  // This check needs only the last run's end, because the loop has already kept the runs in order.
  if (end > plan.file_size) return Differs("the runs reach past the file's size", plan.file_size, end);
  return "";
}

// Section `i` of `packed` against the stub's: only the resource section grows
// and only the relocations move; every section with data starts on a page.
inline std::string CheckSection(const stubtool::PeFile& stub, const stubtool::PeFile& packed, const Roles& roles,
                                int i) {
  const stubtool::Section& a = stub.sections()[i];
  const stubtool::Section& b = packed.sections()[i];
  const std::string what = "section " + std::to_string(i) + " (" + a.printable_name + ") ";
  // File alignment is read from the packed headers. CheckLayout has already required it to equal
  // the stub's.
  const uint32_t file_alignment = packed.optional_field(pe::kFileAlignmentOffset);
  if (std::memcmp(a.name, b.name, pe::kSectionNameSize) != 0) return what + "has another name";
  if (b.characteristics != a.characteristics)
    return Differs(what + "characteristics", a.characteristics, b.characteristics);
  // Sections with no raw data, such as .bss, have no file position to align and are skipped. Any
  // other section must start at a multiple of both the page size and the file alignment.
  if (b.raw_size != 0 && (b.raw_offset % stubtool::kPageSize != 0 || b.raw_offset % file_alignment != 0))
    return what + "data is not on a page of the file: " + Hex(b.raw_offset);
  // The resource section is the one allowed to grow. Its virtual size must equal the resource
  // directory's size, and its raw size must be that size rounded up to the file alignment. For
  // example, 0x1234 with an alignment of 0x200 gives 0x1400.
  if (i == roles.resources) {
    if (b.virtual_size != packed.directory_size(pe::kResourceDirectory))
      return Differs(what + "size, against the resource directory's", packed.directory_size(pe::kResourceDirectory),
                     b.virtual_size);
    if (b.raw_size != stubtool::AlignUp(b.virtual_size, file_alignment))
      return Differs(what + "raw size", stubtool::AlignUp(b.virtual_size, file_alignment), b.raw_size);
  } else {
    if (b.virtual_size != a.virtual_size) return Differs(what + "virtual size", a.virtual_size, b.virtual_size);
    if (b.raw_size != a.raw_size) return Differs(what + "raw size", a.raw_size, b.raw_size);
  }
  // Only the relocations may move, because they sit behind the grown resources. Every other
  // section keeps its address.
  if (i != roles.relocations && b.virtual_address != a.virtual_address)
    return Differs(what + "address", a.virtual_address, b.virtual_address);
  return "";
}

// The relocations right behind the grown resource section, their directory
// at the same place in them.
inline std::string CheckRelocations(const stubtool::PeFile& stub, const stubtool::PeFile& packed, const Roles& roles) {
  // A stub without relocations must give a packed image without a relocation directory.
  if (roles.relocations < 0) {
    if (packed.directory_rva(pe::kRelocationDirectory) != 0) return "relocations appeared";
    return "";
  }
  const stubtool::Section& rsrc = packed.sections()[roles.resources];
  const stubtool::Section& a = stub.sections()[roles.relocations];
  const stubtool::Section& b = packed.sections()[roles.relocations];
  const uint32_t section_alignment = packed.optional_field(pe::kSectionAlignmentOffset);
  // The relocations must start at the first section-aligned address after the resources end. For
  // example, resources at 0x5000 with a size of 0x2345 end at 0x7345, so with an alignment of
  // 0x1000 the relocations go to 0x8000.
  const uint64_t behind = stubtool::AlignUp((uint64_t)rsrc.virtual_address + rsrc.virtual_size, section_alignment);
  if (b.virtual_address != behind) return Differs("the relocations' address", behind, b.virtual_address);
  // The directory's offset inside its section is kept, so it moves by exactly as much as the
  // section does.
  const uint32_t within = stub.directory_rva(pe::kRelocationDirectory) - a.virtual_address;
  const uint32_t directory = packed.directory_rva(pe::kRelocationDirectory);
  if (directory != b.virtual_address + within)
    return Differs("the relocation directory", b.virtual_address + within, directory);
  if (packed.directory_size(pe::kRelocationDirectory) != stub.directory_size(pe::kRelocationDirectory))
    return "the relocation directory's size changed";
  return "";
}

// This checks the header totals against the section table, and that no bytes follow the last
// section's data in the file.
inline std::string CheckSizes(const stubtool::PeFile& packed) {
  const stubtool::Section& last = packed.sections().back();
  const uint32_t section_alignment = packed.optional_field(pe::kSectionAlignmentOffset);
  const uint64_t image = stubtool::AlignUp((uint64_t)last.virtual_address + last.virtual_size, section_alignment);
  if (packed.optional_field(pe::kSizeOfImageOffset) != image)
    return Differs("SizeOfImage", image, packed.optional_field(pe::kSizeOfImageOffset));
  uint64_t initialized = 0;
  // Only sections flagged as holding initialized data count, and they count by raw size.
  for (const stubtool::Section& s : packed.sections())
    if (s.characteristics & pe::kSectionInitializedData) initialized += s.raw_size;
  if (packed.optional_field(pe::kSizeOfInitializedDataOffset) != initialized)
    return Differs("SizeOfInitializedData", initialized, packed.optional_field(pe::kSizeOfInitializedDataOffset));
  if (packed.end_of_sections() != packed.size())
    return Differs("the file's size", packed.end_of_sections(), packed.size());
  return "";
}

// The rules of the headers alone: `packed` may be a PeFile over the planned
// headers with the planned file size, whose sections' data is never read.
inline std::string CheckLayout(const stubtool::PeFile& stub, const stubtool::PeFile& packed) {
  if (pe::CheckLayout(packed.data(), packed.size(), packed.headers()) != pe::LayoutRefusal::kNone)
    return "CheckLayout refuses the packed headers";
  if (packed.sections().size() != stub.sections().size()) return "the number of sections changed";
  // These fields are copied unchanged, because growing the resources changes neither the
  // alignments nor the headers' size.
  for (size_t field : {pe::kFileAlignmentOffset, pe::kSectionAlignmentOffset, pe::kSizeOfHeadersOffset})
    if (packed.optional_field(field) != stub.optional_field(field)) return "an alignment or SizeOfHeaders changed";
  const Roles roles = FindRoles(stub);
  // The resource directory stays put, because its section grows in place at its old address.
  if (packed.directory_rva(pe::kResourceDirectory) != stub.directory_rva(pe::kResourceDirectory))
    return "the resource directory moved";
  for (int i = 0; i < (int)stub.sections().size(); ++i) {
    const std::string failure = CheckSection(stub, packed, roles, i);
    if (!failure.empty()) return failure;
  }
  const std::string failure = CheckRelocations(stub, packed, roles);
  return !failure.empty() ? failure : CheckSizes(packed);
}

// Every section but the resources' moved whole.
inline std::string CheckSectionData(const stubtool::PeFile& stub, const stubtool::PeFile& packed) {
  const int resources = FindRoles(stub).resources;
  for (const stubtool::Section& a : stub.sections()) {
    const stubtool::Section& b = packed.sections()[a.index];
    if (a.index != resources && std::memcmp(stub.data() + a.raw_offset, packed.data() + b.raw_offset, a.raw_size) != 0)
      return "section " + a.printable_name + " did not move whole";
  }
  return "";
}

inline std::string CheckChecksum(const std::vector<uint8_t>& image, const stubtool::PeFile& packed) {
  // field is the checksum's offset in the file. The running checksum is built with that offset,
  // fed the whole image, and must produce the value stored there.
  const uint32_t field = pe::OptionalField(packed.headers(), pe::kCheckSumOffset);
  pe::RunningChecksum checksum(field);
  checksum.Add(image.data(), image.size());
  return checksum.Finish() == ReadLe32(image.data() + field) ? "" : "the checksum is wrong";
}

// Gives a resource as type/name/language, for messages.
inline std::string Describe(const stubtool::Resource& r) {
  return r.type.ToString() + "/" + r.name.ToString() + "/" + std::to_string(r.language);
}

// A payload record read back: the file's name, time and bytes.
inline std::string CheckRecord(const stubtool::Resource& r, const stubtool::PackInput& file) {
  // The record must parse as a record, carry the file's name byte for byte, store the 64-bit time
  // as its low half followed by its high half, and hold the bytes MemorySink generated for that
  // path.
  payload::PayloadRecord record;
  if (payload::ParsePayloadRecord(r.mapped, r.mapped_size, &record) != payload::RecordParse::kRecord)
    return Describe(r) + " is no payload record";
  if (std::string((const char*)record.name, record.name_length) != file.name) return Describe(r) + " has another name";
  if (ReadLe32(r.mapped + payload::kTimeStampOffset) != (uint32_t)file.time_stamp ||
      ReadLe32(r.mapped + payload::kTimeStampOffset + 4) != (uint32_t)(file.time_stamp >> 32))
    return Describe(r) + " has another time";
  if (record.data_size != file.size) return Differs(Describe(r) + " size", file.size, record.data_size);
  const uint32_t seed = Seed(file.path);
  std::vector<uint8_t> bytes(record.data_size);
  for (uint32_t i = 0; i < record.data_size; ++i) bytes[i] = PayloadByte(seed, i);
  // A size of 0 short-circuits the comparison, so memcmp is never handed pointers that may not
  // point at anything.
  const bool same = bytes.empty() || std::memcmp(record.data, bytes.data(), bytes.size()) == 0;
  return same ? "" : Describe(r) + " holds other bytes";
}

// The stub's resources as they were, then one record per file, RT_RCDATA
// from 1000 on, neutral, code page 1252.
inline std::string CheckResources(const stubtool::PeFile& stub, const stubtool::PeFile& packed,
                                  const std::vector<stubtool::PackInput>& files) {
  // The stub's resources are stable-sorted into directory order. The packed image's resources must
  // already be in that order, so the two lists can be walked side by side.
  std::vector<stubtool::Resource> expected = stubtool::ReadResources(stub);
  std::vector<stubtool::Resource> got = stubtool::ReadResources(packed);
  if (got.size() != expected.size() + files.size())
    return Differs("the number of resources", expected.size() + files.size(), got.size());
  auto key = [](const stubtool::Resource& r) { return std::tie(r.type, r.name, r.language); };
  auto by_key = [&](const stubtool::Resource& a, const stubtool::Resource& b) { return key(a) < key(b); };
  std::stable_sort(expected.begin(), expected.end(), by_key);
  if (!std::is_sorted(got.begin(), got.end(), by_key)) return "the resources are not in directory order";
  size_t next = 0;
  for (const stubtool::Resource& r : got) {
    // A resource counts as a payload record when it has the numbered RT_RCDATA type and a numeric
    // name of at least kFirstPayloadId. Every other resource must be the next one from the stub,
    // with the same key, code page and bytes.
    const bool record = r.type == stubtool::ResourceId::Number(stubtool::kRtRcdata) &&
                        r.name.id >= stubtool::kFirstPayloadId && !r.name.is_text;
    if (!record) {
      const stubtool::Resource& e = expected[next++];
      if (!(key(r) == key(e)) || r.code_page != e.code_page || r.mapped_size != e.mapped_size ||
          std::memcmp(r.mapped, e.mapped, e.mapped_size) != 0)
        return Describe(r) + " is not the stub's " + Describe(e);
      continue;
    }
    // The name gives the file's index. For example, kFirstPayloadId + 2 must be the record of
    // files[2].
    const size_t index = r.name.id - stubtool::kFirstPayloadId;
    if (index >= files.size() || r.language != 0 || r.code_page != 1252) return Describe(r) + " is not a payload's";
    const std::string failure = CheckRecord(r, files[index]);
    if (!failure.empty()) return failure;
  }
  return "";
}

// Every rule, on an image written whole.
inline std::string CheckPackedImage(const std::vector<uint8_t>& stub_bytes,
                                    const std::vector<stubtool::PackInput>& files, const std::vector<uint8_t>& image) {
  // Building either PeFile can throw stubtool::Error. The error's text then becomes the failure,
  // so an unreadable image is reported like any other broken rule.
  try {
    const stubtool::PeFile stub(stub_bytes.data(), stub_bytes.size(), "the stub");
    const stubtool::PeFile packed(image.data(), image.size(), "the packed image");
    std::string failure = CheckLayout(stub, packed);
    if (failure.empty()) failure = CheckSectionData(stub, packed);
    if (failure.empty()) failure = CheckChecksum(image, packed);
    if (failure.empty()) failure = CheckResources(stub, packed, files);
    return failure;
  } catch (const stubtool::Error& e) {
    return e.what();
  }
}

}  // namespace packed_image
