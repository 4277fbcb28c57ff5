// The resource tree of a PE image: read in the order the directory stores
// it, and laid out anew as a resource section.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/pe_file.h"

namespace stubtool {

// A type or name: an integer identifier, or a string when `is_text` is set.
// The string is shared by every resource under the same directory entry:
// a copy per resource would let a small crafted tree, many leaves under one
// 65,535-character name, take gigabytes.
struct ResourceId {
  uint16_t id = 0;
  std::shared_ptr<const std::u16string> text;
  bool is_text = false;

  static ResourceId Number(uint16_t id) { return {id, nullptr, false}; }
  std::string ToString() const;
  // The order of a resource directory: strings first, then numbers ascending.
  bool operator<(const ResourceId& other) const;
  bool operator==(const ResourceId& other) const;
};

struct Resource {
  ResourceId type, name;
  uint16_t language = 0;
  uint32_t code_page = 0;
  // The content: `bytes`, then `mapped_size` bytes at `mapped` (a resource
  // read from a mapped file points into it, and is never copied), then
  // `stream_size` bytes read from `stream` while the section is written, so
  // a large file is never held in memory.
  std::vector<uint8_t> bytes;
  const uint8_t* mapped = nullptr;
  uint32_t mapped_size = 0;
  std::filesystem::path stream;
  uint64_t stream_size = 0;

  uint64_t size() const { return bytes.size() + mapped_size + stream_size; }
};

// Every resource of `pe`, in the order its directory stores them, each
// pointing into `pe`'s bytes.
std::vector<Resource> ReadResources(const PeFile& pe);

// A resource section for `resources` placed at `section_rva`: the directory
// tables, data entries and names (`head`), then each resource's data at
// `data_offsets` (from the section's start), `size` bytes in all.
struct ResourceLayout {
  std::vector<uint8_t> head;
  std::vector<const Resource*> order;  // sorted as a resource directory must be
  std::vector<uint64_t> data_offsets;
  uint64_t size = 0;
};
ResourceLayout LayOutResources(const std::vector<Resource>& resources, uint32_t section_rva);

std::string TypeName(const ResourceId& type);

}  // namespace stubtool
