#include "tag_command.h"

#include <algorithm>
#include <cstring>

#include "installer_tag_format.h"
#include "mapped_input.h"
#include "output_file.h"
#include "pe_file.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

// Where a tag goes in a signed file, found by the stub's own rule.
struct TagPlace {
  uint32_t table;          // the certificate entry: T
  uint32_t record;         // T + P
  size_t size_field;       // file offset of data directory 4's Size
  size_t checksum_field;
  bool has_tag;
};

TagPlace Locate(const MappedInput& in) {
  const uint8_t* b = in.data();
  const size_t size = in.size();
  const std::string what = in.what();
  auto inside = [&](uint64_t at, uint64_t length) { return length <= size && at <= size - length; };
  if (!inside(0, 64) || b[0] != 'M' || b[1] != 'Z') throw Error(what + " is not a PE32 image");
  uint32_t nt = ReadLe32(b + tag::kLfanewOffset);
  if (!inside(nt, tag::kSecurityDirectoryOffset + 8) || std::memcmp(b + nt, "PE\0\0", 4) != 0 ||
      (b[nt + 24] | (b[nt + 25] << 8)) != 0x10B)
    throw Error(what + " is not a PE32 image");

  TagPlace place;
  place.size_field = nt + tag::kSecurityDirectoryOffset + 4;
  place.checksum_field = nt + 24 + 64;
  place.table = ReadLe32(b + nt + tag::kSecurityDirectoryOffset);
  uint32_t table_size = ReadLe32(b + place.size_field);
  if (place.table == 0) throw Error(what + " is not signed (it has no certificate table): sign it first, then tag it");
  if ((uint64_t)place.table + table_size != size)
    throw Error(what + ": its certificate table is not at the end of the file");
  if (table_size < tag::kCertificateHeaderSize + tag::kBlobPrefixSize || ReadLe32(b + place.table) != table_size)
    throw Error(what + ": its certificate table does not hold exactly one entry");

  const uint8_t* blob = b + place.table + tag::kCertificateHeaderSize;
  uint32_t offset = tag::TagOffsetFromSignature(blob);
  if (offset == 0)
    throw Error(what + ": its signature does not open with 30 82 (a DER sequence with a two-byte length), "
                "so the stub would look for no tag");
  uint32_t blob_length = ((uint32_t)blob[2] << 8) | blob[3];
  if (blob_length % 8 == 5)
    throw Error(what + ": its signature blob is " + std::to_string(blob_length) +
                " bytes long (8n + 5), so the stub looks for the tag on the blob's last byte and stamping it would "
                "break the signature. Sign it again with other details (another description or time stamp) to "
                "change that length");
  if (offset > table_size) throw Error(what + ": its certificate entry is shorter than its signature");
  place.record = place.table + offset;
  place.has_tag = place.record < size;
  if (place.has_tag && (!inside(place.record, tag::kRecordHeaderSize) ||
                        !std::equal(tag::kRecordMagic, tag::kRecordMagic + 4, b + place.record)))
    throw Error(what + ": data follows its signature that is not a tag");
  return place;
}

// Sum of 16-bit words modulo 0xFFFF, the arithmetic of the PE checksum;
// `data` starts at an even file offset.
uint64_t WordSum(const uint8_t* data, size_t size) { return SumWords(data, size) % 0xFFFF; }

uint64_t FieldSum(uint32_t value) {
  uint8_t bytes[4];
  WriteLe32(bytes, value);
  return WordSum(bytes, 4);
}

// Writes `in` up to the tag's place, then `tail`, with the certificate
// table's sizes covering it. The checksum is updated from the stored one by
// what changed, so the bytes in between are never read; a stored checksum
// that cannot be right is computed anew instead.
void Rewrite(const MappedInput& in, const TagPlace& place, const std::vector<uint8_t>& tail, const fs::path& output) {
  const uint32_t table_size = place.record - place.table + (uint32_t)tail.size();
  const uint64_t new_size = (uint64_t)place.record + tail.size();
  if (new_size > 0xFFFFFFFFull) throw Error(in.what() + " would grow past 4 GiB");
  const uint8_t* b = in.data();
  const uint32_t old_table_size = ReadLe32(b + place.size_field);
  const uint32_t stored = ReadLe32(b + place.checksum_field);

  OutputFile out(output, in.mode());
  out.CopyRange(in.fd(), b, place.record);
  out.Write(tail);
  out.Patch32(place.table, table_size);
  out.Patch32(place.size_field, table_size);

  uint32_t checksum;
  uint64_t old_sum = (uint64_t)stored - in.size();
  if (stored != 0 && stored >= in.size() && old_sum <= 0xFFFF) {
    uint64_t sum = old_sum % 0xFFFF + 3 * 0xFFFF;
    sum -= WordSum(b + place.record, in.size() - place.record) + 2 * FieldSum(old_table_size);
    sum += WordSum(tail.data(), tail.size()) + 2 * FieldSum(table_size);
    sum %= 0xFFFF;
    checksum = (uint32_t)((sum == 0 ? 0xFFFF : sum) + new_size);
  } else {
    checksum = out.ChecksumOfWritten(place.checksum_field);
  }
  out.Patch32(place.checksum_field, checksum);
  out.Commit();
}

}  // namespace

std::string CheckTag(const std::string& tag) {
  if (tag.empty()) return "the tag is empty: use --clear to remove a tag";
  if (tag.size() > tag::kMaxTagLength) return "the tag is longer than 65,534 bytes";
  if (tag.find(' ') != std::string::npos) return "the tag holds a blank, which the stub refuses";
  if (tag.find('"') != std::string::npos) return "the tag holds a double quote, which the stub refuses";
  if (tag.find('\0') != std::string::npos) return "the tag holds a zero byte, where the stub would cut it short";
  return "";
}

std::optional<std::string> GetTag(const fs::path& file) {
  MappedInput in(file);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (!tag::FindTagRecord(in.data(), in.size(), &bytes, &length) || length > tag::kMaxTagLength ||
      !tag::IsQuotableTag(bytes, length))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), std::find(bytes, bytes + length, 0) - bytes);
}

void SetTag(const fs::path& file, const std::string& tag, const fs::path& output) {
  std::string why = CheckTag(tag);
  if (!why.empty()) throw Error(why);
  MappedInput in(file);
  TagPlace place = Locate(in);
  std::vector<uint8_t> tail(tag::kRecordMagic, tag::kRecordMagic + 4);
  tail.push_back((uint8_t)(tag.size() >> 8));
  tail.push_back((uint8_t)tag.size());
  tail.insert(tail.end(), tag.begin(), tag.end());
  // Certificate entries end on 8-byte boundaries, counted from the table.
  tail.resize(AlignUp(place.record - place.table + tail.size(), 8) - (place.record - place.table), 0);
  Rewrite(in, place, tail, output);
}

bool ClearTag(const fs::path& file, const fs::path& output) {
  MappedInput in(file);
  TagPlace place = Locate(in);
  if (!place.has_tag && output == file) return false;
  Rewrite(in, place, {}, output);
  return place.has_tag;
}

}  // namespace stubtool
