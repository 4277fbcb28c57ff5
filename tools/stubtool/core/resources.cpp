/*
 * Reads a PE image's resource directory into a flat list of Resource leaves, and lays such a list
 * out again as a new resource section. TreeReader walks the three-level tree (type, name,
 * language), checking every offset against the section and capping the bytes its tables and
 * strings may claim. LayOutResources sorts and groups the leaves, gives each table and string an
 * offset from the section's start, places the data after them 8-aligned, then writes directories,
 * data entries and strings into head in that same order.
 */
#include "core/resources.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/refusals.h"

namespace stubtool {
namespace {

// High bit of an entry's target: the rest is a subdirectory's offset from the root rather than a
// data entry's.
constexpr uint32_t kSubdirectory = 0x80000000u;
// High bit of an entry's name: the rest is the offset, from the root, of a length-prefixed UTF-16
// string.
constexpr uint32_t kNameIsString = 0x80000000u;

class TreeReader {
 public:
  TreeReader(const PeFile& pe) : pe_(pe), b_(pe.data()) {
    uint32_t rva = pe.directory_rva(pe::kResourceDirectory);
    const Section* section = pe.SectionAt(rva);
    if (section == nullptr) throw Error(pe.what() + ": the resource directory lies in no section");
    // FileOffset throws unless the root's 16-byte header lies in one section's raw data; limit_,
    // the end of that data, bounds every later read.
    root_ = pe.FileOffset(rva, 16);
    limit_ = section->raw_offset + section->raw_size;
  }

  std::vector<Resource> Read() {
    std::vector<Resource> out;
    Resource r;
    Walk(root_, 0, r, out);
    return out;
  }

 private:
  // Directory tables or strings laid over each other could list far more
  // than the section holds (a 4 MB tree of 16 million resources): those
  // read may take no more room, together, than the section has.
  void Claim(uint64_t length) {
    // Example: raw data ending 0x1000 bytes past the root allows 0x1000 bytes of tables and
    // strings in all; a string named twice is claimed once, through texts_.
    claimed_ += length;
    if (claimed_ > limit_ - root_)
      throw Error(pe_.what() + ": its resources cannot be parsed (its tables or names overlap)");
  }

  void Need(uint64_t offset, uint64_t length) const {
    if (offset < root_ || offset + length > limit_)
      throw Error(pe_.what() + ": its resources cannot be parsed (an offset points outside the section)");
  }

  ResourceId IdAt(uint32_t field) {
    if (!(field & kNameIsString)) return ResourceId::Number((uint16_t)field);
    uint64_t at = root_ + (field & ~kNameIsString);
    ResourceId id;
    id.is_text = true;
    // A string offset seen before returns the same shared text, so equal names compare by pointer;
    // if a check below throws, the whole read ends with the placeholder still null.
    auto [known, added] = texts_.emplace(at, nullptr);
    if (!added) {
      id.text = known->second;
      return id;
    }
    Need(at, 2);
    uint16_t length = ReadLe16(b_ + at);
    Need(at + 2, 2ull * length);
    Claim(2 + 2ull * length);
    std::u16string text;
    for (uint16_t i = 0; i < length; ++i) text.push_back((char16_t)ReadLe16(b_ + at + 2 + 2 * size_t{i}));
    id.text = known->second = std::make_shared<const std::u16string>(std::move(text));
    return id;
  }

  void Walk(uint64_t directory, int depth, Resource& current, std::vector<Resource>& out) {
    Need(directory, 16);
    // Reaching a directory already walked is refused, which also stops a cycle from recursing
    // forever.
    if (!visited_.insert(directory).second)
      throw Error(pe_.what() + ": its resources cannot be parsed (a directory is reached twice)");
    uint32_t count = (uint32_t)ReadLe16(b_ + directory + 12) + ReadLe16(b_ + directory + 14);
    Need(directory + 16, 8ull * count);
    Claim(16 + 8ull * count);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t entry = directory + 16 + 8ull * i;
      uint32_t name = ReadLe32(b_ + entry), target = ReadLe32(b_ + entry + 4);
      bool is_directory = (target & kSubdirectory) != 0;
      // Only the root and the type directories may hold subdirectories; entries in a name's
      // directory must be data entries.
      if (is_directory != (depth < 2))
        throw Error(pe_.what() + ": its resources cannot be parsed (the tree is not three levels deep)");
      // current carries type and name down the recursion; each entry overwrites its level's field
      // before descending.
      if (depth == 0) current.type = IdAt(name);
      if (depth == 1) current.name = IdAt(name);
      if (is_directory) {
        Walk(root_ + (target & ~kSubdirectory), depth + 1, current, out);
        continue;
      }
      current.language = (uint16_t)name;
      uint64_t data_entry = root_ + target;
      Need(data_entry, 16);
      uint32_t rva = ReadLe32(b_ + data_entry), size = ReadLe32(b_ + data_entry + 4);
      current.code_page = ReadLe32(b_ + data_entry + 8);
      size_t offset;
      // Rewrites FileOffset's message so that every parse failure reads alike; the data must lie
      // in some section's raw data, not necessarily this one.
      try {
        offset = pe_.FileOffset(rva, size);
      } catch (const Error&) {
        throw Error(pe_.what() + ": its resources cannot be parsed (a resource's data lies outside the file)");
      }
      // Each leaf copies current, with mapped pointing into the image's bytes, which must outlive
      // the list.
      Resource r = current;
      r.mapped = b_ + offset;
      r.mapped_size = size;
      out.push_back(std::move(r));
    }
  }

  const PeFile& pe_;
  const uint8_t* b_;
  uint64_t root_ = 0, limit_ = 0;
  std::set<uint64_t> visited_;
  // Each string once, however many entries name it.
  std::map<uint64_t, std::shared_ptr<const std::u16string>> texts_;
  uint64_t claimed_ = 0;
};

void Append16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
void Append32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

// The resources as a resource directory nests them: types, the names under
// each type, the languages under each name.
struct NameGroup {
  ResourceId name;
  std::vector<size_t> leaves;  // one per language: indices into the sorted order
};
struct TypeGroup {
  ResourceId type;
  std::vector<NameGroup> names;
};

// Where the tables lie, from the section's start, in this order: the root,
// the type directories, the name directories (every type's in turn), the
// data entries, the strings; the data follows from `end`, 8-aligned.
struct TableOffsets {
  std::vector<uint32_t> type_directories;
  std::vector<uint32_t> name_directories;
  uint32_t data_entries = 0;
  std::map<std::u16string, uint32_t> strings;  // each text once, however many entries name it
  uint32_t end = 0;
};

constexpr uint32_t kDirectoryHeaderSize = 16;
constexpr uint32_t kDirectoryEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;

// Example: a directory of 3 entries takes 16 + 3 × 8 = 40 bytes.
uint32_t DirectorySize(size_t entries) { return kDirectoryHeaderSize + kDirectoryEntrySize * (uint32_t)entries; }

std::vector<const Resource*> SortForDirectory(const std::vector<Resource>& resources) {
  std::vector<const Resource*> order;
  order.reserve(resources.size());
  for (const Resource& r : resources) order.push_back(&r);
  // Stable, so equal keys keep their input order; text ids sort before numbers
  // (ResourceId::operator<), which puts named entries first in each directory, as the PE format
  // requires.
  std::stable_sort(order.begin(), order.end(), [](const Resource* a, const Resource* b) {
    return std::tie(a->type, a->name, a->language) < std::tie(b->type, b->name, b->language);
  });
  return order;
}

// `order` sorted: each type, and each name within it, is one run.
std::vector<TypeGroup> GroupResources(const std::vector<const Resource*>& order) {
  std::vector<TypeGroup> types;
  for (size_t i = 0; i < order.size(); ++i) {
    const Resource& r = *order[i];
    if (types.empty() || !(types.back().type == r.type)) types.push_back({r.type, {}});
    std::vector<NameGroup>& names = types.back().names;
    if (names.empty() || !(names.back().name == r.name)) names.push_back({r.name, {}});
    std::vector<size_t>& leaves = names.back().leaves;
    // Once sorted, a repeated language under one type and name sits next to the previous leaf, so
    // this comparison finds every duplicate.
    if (!leaves.empty() && order[leaves.back()]->language == r.language)
      throw Error("two resources share type " + r.type.ToString() + ", name " + r.name.ToString() +
                  " and language " + std::to_string(r.language));
    leaves.push_back(i);
  }
  return types;
}

TableOffsets AssignTableOffsets(const std::vector<TypeGroup>& types, size_t leaf_count) {
  TableOffsets tables;
  // Example: 2 types holding 3 and 1 names put the root at 0 (32 bytes), the type directories at
  // 32 and 72, and the first name directory at 96.
  uint32_t offset = DirectorySize(types.size());
  for (const TypeGroup& t : types) {
    tables.type_directories.push_back(offset);
    offset += DirectorySize(t.names.size());
  }
  for (const TypeGroup& t : types)
    for (const NameGroup& n : t.names) {
      tables.name_directories.push_back(offset);
      offset += DirectorySize(n.leaves.size());
    }
  tables.data_entries = offset;
  offset += kDataEntrySize * (uint32_t)leaf_count;
  for (const TypeGroup& t : types) {
    if (t.type.is_text) tables.strings.emplace(*t.type.text, 0);
    for (const NameGroup& n : t.names)
      if (n.name.is_text) tables.strings.emplace(*n.name.text, 0);
  }
  // Offsets follow the map's text order; each string takes a 2-byte length plus 2 bytes per
  // character, unpadded, and WriteStrings writes them in that same order.
  for (auto& [text, at] : tables.strings) {
    at = offset;
    offset += 2 + 2 * (uint32_t)text.size();
  }
  tables.end = offset;
  return tables;
}

void AssignDataOffsets(uint32_t tables_end, ResourceLayout* layout) {
  // 64 bits wide, so LayOutResources can see a size past 32 bits. Example: tables ending at 0x6A
  // put the first data at 0x70, and a 5-byte resource there puts the next at 0x78.
  uint64_t data = AlignUp(tables_end, 8);
  for (const Resource* r : layout->order) {
    layout->data_offsets.push_back(data);
    data = AlignUp(data + r->size(), 8);
  }
  layout->size = data;
}

struct DirectoryEntry {
  ResourceId id;
  uint32_t target;  // a subdirectory (kSubdirectory set) or a data entry, from the section's start
};

void AppendDirectory(const std::vector<DirectoryEntry>& entries, const std::map<std::u16string, uint32_t>& strings,
                     std::vector<uint8_t>* head) {
  const size_t named =
      std::count_if(entries.begin(), entries.end(), [](const DirectoryEntry& e) { return e.id.is_text; });
  Append32(*head, 0);  // characteristics
  Append32(*head, 0);  // time stamp: none, for reproducible output
  Append32(*head, 0);  // version
  Append16(*head, (uint16_t)named);
  Append16(*head, (uint16_t)(entries.size() - named));
  for (const DirectoryEntry& e : entries) {
    // A named entry's field holds its string's offset from the root with the high bit set.
    Append32(*head, e.id.is_text ? kNameIsString | strings.at(*e.id.text) : e.id.id);
    Append32(*head, e.target);
  }
}

// The root, then each type's directory of names, then each name's directory
// of languages.
void WriteDirectories(const std::vector<TypeGroup>& types, const TableOffsets& tables,
                      const std::vector<const Resource*>& order, std::vector<uint8_t>* head) {
  // Appends in the order AssignTableOffsets counted, so each directory lands at the offset its
  // parent's entry names; name_index walks name_directories in that same type-by-type order.
  std::vector<DirectoryEntry> entries;
  for (size_t i = 0; i < types.size(); ++i)
    entries.push_back({types[i].type, kSubdirectory | tables.type_directories[i]});
  AppendDirectory(entries, tables.strings, head);
  size_t name_index = 0;
  for (const TypeGroup& t : types) {
    entries.clear();
    for (const NameGroup& n : t.names)
      entries.push_back({n.name, kSubdirectory | tables.name_directories[name_index++]});
    AppendDirectory(entries, tables.strings, head);
  }
  for (const TypeGroup& t : types)
    for (const NameGroup& n : t.names) {
      entries.clear();
      for (size_t leaf : n.leaves) {
        // Leaf i's data entry sits at data_entries + 16 × i, matching WriteDataEntries, which
        // writes them in layout.order.
        const uint32_t data_entry = tables.data_entries + kDataEntrySize * (uint32_t)leaf;
        entries.push_back({ResourceId::Number(order[leaf]->language), data_entry});
      }
      AppendDirectory(entries, tables.strings, head);
    }
}

void WriteDataEntries(const ResourceLayout& layout, uint32_t section_rva, std::vector<uint8_t>* head) {
  for (size_t i = 0; i < layout.order.size(); ++i) {
    // Data entries hold RVAs: data at section offset 0x70 in a section at RVA 0x5000 is given
    // 0x5070.
    Append32(*head, section_rva + (uint32_t)layout.data_offsets[i]);
    Append32(*head, (uint32_t)layout.order[i]->size());
    Append32(*head, layout.order[i]->code_page);
    Append32(*head, 0);  // reserved
  }
}

void WriteStrings(const std::map<std::u16string, uint32_t>& strings, std::vector<uint8_t>* head) {
  for (const auto& [text, at] : strings) {
    Append16(*head, (uint16_t)text.size());
    for (char16_t c : text) Append16(*head, c);
  }
}

}  // namespace

std::string ResourceId::ToString() const {
  if (!is_text) return std::to_string(id);
  std::string out = "\"";
  for (char16_t c : *text) out += (c >= 0x20 && c < 0x7F) ? (char)c : '?';
  return out + "\"";
}

bool ResourceId::operator<(const ResourceId& other) const {
  // Text ids sort before numbered ones; a text shared by pointer is never less than itself, and
  // the string is not read.
  if (is_text != other.is_text) return is_text;
  // Most strings compared are one shared string: no need to read it.
  return is_text ? text != other.text && *text < *other.text : id < other.id;
}

bool ResourceId::operator==(const ResourceId& other) const {
  return is_text == other.is_text && (is_text ? text == other.text || *text == *other.text : id == other.id);
}

std::vector<Resource> ReadResources(const PeFile& pe) {
  if (pe.directory_rva(pe::kResourceDirectory) == 0) return {};
  return TreeReader(pe).Read();
}

ResourceLayout LayOutResources(const std::vector<Resource>& resources, uint32_t section_rva) {
  ResourceLayout layout;
  layout.order = SortForDirectory(resources);
  const std::vector<TypeGroup> types = GroupResources(layout.order);
  const TableOffsets tables = AssignTableOffsets(types, layout.order.size());
  AssignDataOffsets(tables.end, &layout);
  // Checked before any table is written: the section's RVA plus the whole layout must stay within
  // pe::kMaxImageSize.
  if (section_rva + layout.size > pe::kMaxImageSize) throw Error(ImageTooLargeText());
  // head ends with the strings, at tables.end; the resource bytes at data_offsets are not part of
  // it.
  WriteDirectories(types, tables, layout.order, &layout.head);
  WriteDataEntries(layout, section_rva, &layout.head);
  WriteStrings(tables.strings, &layout.head);
  return layout;
}

std::string TypeName(const ResourceId& type) {
  if (type.is_text) return type.ToString();
  switch (type.id) {
    case kRtIcon: return "RT_ICON";
    case kRtString: return "RT_STRING";
    case kRtRcdata: return "RT_RCDATA";
    case kRtGroupIcon: return "RT_GROUP_ICON";
    case kRtManifest: return "RT_MANIFEST";
    default: return "type " + std::to_string(type.id);
  }
}

}  // namespace stubtool
