// The packed installer as a plan: the stub with its resource section rebuilt
// to carry one payload record per file, worked out from the stub's bytes and
// the files' names, sizes and times alone. pack_writer.h writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pe_file.h"
#include "core/resources.h"

namespace stubtool {

constexpr uint16_t kFirstPayloadId = 1000;  // RT_RCDATA names of the payload records, in the order given
constexpr size_t kMaxPayloadFiles = 0xFFFFu - kFirstPayloadId;
constexpr uint32_t kPageSize = 4096;

// A file to pack, as the plan needs it; only the writer reads `path`.
struct PackInput {
  std::string name;  // a payload name, already checked
  std::filesystem::path path;
  uint64_t size = 0;        // at most 0xFFFFFFFF
  uint64_t time_stamp = 0;  // FILETIME
};

// The programs the stub runs (payload/product_programs.h) that `inputs`
// lacks, in the order the stub runs them; Windows finds them whatever the
// letter case of the names packed.
std::vector<std::string> MissingPrograms(const std::vector<PackInput>& inputs);

// Where a section lies in the packed image. 64 bits wide: the plan refuses a
// value that does not fit its 32-bit header field.
struct SectionPlace {
  uint64_t virtual_address = 0;
  uint64_t virtual_size = 0;
  uint64_t raw_offset = 0;  // 0 when it has no raw data
  uint64_t raw_size = 0;
};

// `size` bytes of the image at file offset `offset`: from `data`, or, when
// `file` is set, the payload file's bytes.
struct ImageRun {
  uint64_t offset = 0;
  uint64_t size = 0;
  const uint8_t* data = nullptr;
  const std::filesystem::path* file = nullptr;
};

struct PackPlan {
  PackPlan() = default;
  PackPlan(PackPlan&&) = default;
  // Not copied: `runs` point into the plan's own buffers.
  PackPlan(const PackPlan&) = delete;
  PackPlan& operator=(const PackPlan&) = delete;

  // The stub's resources, then the payload records, each file's bytes
  // streamed from its path.
  std::vector<Resource> resources;
  int resource_section = -1;    // its index in the section table
  int relocation_section = -1;  // -1 when the resource section is last
  ResourceLayout resource_layout;
  std::vector<SectionPlace> sections;  // one per section, in table order
  // The stub's SizeOfHeaders bytes, rewritten for `sections`, the CheckSum
  // zero: the writer sums the image as it goes and patches the field.
  std::vector<uint8_t> headers;
  uint32_t checksum_field = 0;  // file offset of CheckSum
  // The image: these runs in file order, zeros between them, `file_size`
  // bytes in all.
  std::vector<ImageRun> runs;
  uint64_t file_size = 0;
};

// The plan for `stub` carrying `files` (at most kMaxPayloadFiles). Throws
// Error for a stub that cannot be packed (signed, not a program, headers
// that break the format's rules, resources that are not last, data after
// its sections, a payload already) and for an image too large for 32 bits.
// The plan points into `stub`'s bytes, which must outlive it.
PackPlan PlanPack(const PeFile& stub, const std::vector<PackInput>& files);

}  // namespace stubtool
