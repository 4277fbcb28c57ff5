#include "serve/splice.h"

#include <zlib.h>

#include <algorithm>

#include "serve/http_range.h"

namespace stubtool {
namespace {

constexpr size_t kStoredBlockMax = 65535;
// A raw zstd block holds at most 128 KiB (and no more than the window).
constexpr size_t kZstdBlockMax = 128u << 10;

void PutLe(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The bytes [offset, offset + length) of the file's spans, copied.
std::vector<uint8_t> Copy(const tag::Span* file, size_t count, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  std::vector<tag::Span> parts(count);
  size_t n = SliceSpans(file, count, offset, length, parts.data());
  for (size_t i = 0; i < n; ++i) bytes.insert(bytes.end(), parts[i].bytes, parts[i].bytes + parts[i].size);
  return bytes;
}

// Deflate stored blocks (RFC 1951, 3.2.4) of `bytes`, starting on a byte
// boundary; the last one carries the final bit when `final`. An empty final
// block still ends the stream.
void AppendStored(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes, bool final) {
  size_t at = 0;
  do {
    const size_t n = std::min(bytes.size() - at, kStoredBlockMax);
    if (n == 0 && !final) return;
    const bool last = final && at + n == bytes.size();
    out->push_back(last ? 1 : 0);  // BFINAL, BTYPE 00, then padding to the byte
    PutLe(out, n, 2);
    PutLe(out, ~n & 0xFFFF, 2);
    out->insert(out->end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < bytes.size());
}

uint32_t Crc(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// One zstd frame (RFC 8878, 3.1.1) of raw blocks holding `bytes`: single
// segment, so its window is its content size, and no checksum (the frame
// carries the bytes as they are). Nothing for no bytes.
void AppendRawFrame(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes) {
  const size_t size = bytes.size();
  if (size == 0) return;
  PutLe(out, 0xFD2FB528u, 4);
  if (size < 256) {
    out->push_back(0x20);  // Single_Segment, Frame_Content_Size in 1 byte
    PutLe(out, size, 1);
  } else if (size < 65536 + 256) {
    out->push_back(0x60);  // ... in 2 bytes, less 256
    PutLe(out, size - 256, 2);
  } else {
    out->push_back(0xA0);  // ... in 4 bytes
    PutLe(out, size, 4);
  }
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min(size - at, kZstdBlockMax);
    const bool last = at + n == size;
    PutLe(out, (last ? 1u : 0u) | (0u << 1) | (static_cast<uint32_t>(n) << 3), 3);  // Raw_Block
    out->insert(out->end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
}

}  // namespace

Cuts CutFile(tag::SiteRefusal refusal, const tag::TagSite& site, uint64_t size) {
  Cuts cuts;
  cuts.middle_end = size;
  if (refusal != tag::SiteRefusal::kNone) return cuts;
  // A stamp patches the checksum and the table's size in the headers, and
  // everything from the table's entry on (its dwLength first).
  cuts.head_end = std::max(site.checksum_field, site.size_field) + 4ull;
  cuts.middle_end = site.table;
  if (cuts.middle_end < cuts.head_end) cuts.middle_end = cuts.head_end;
  return cuts;
}

bool EndsWithSyncFlush(const uint8_t* data, size_t size) {
  static const uint8_t kEmptyStored[] = {0x00, 0x00, 0xFF, 0xFF};
  return size >= 5 && std::equal(kEmptyStored, kEmptyStored + 4, data + size - 4);
}

bool Splice(const tag::Span* file, size_t count, uint64_t file_size, const Piece& piece, EncodedBody* out) {
  const Cuts& cuts = piece.cuts;
  if (cuts.head_end > cuts.middle_end || cuts.middle_end > file_size || piece.data == nullptr) return false;
  const uint64_t middle = cuts.middle_end - cuts.head_end;
  std::vector<uint8_t> head = Copy(file, count, 0, cuts.head_end);
  std::vector<uint8_t> tail = Copy(file, count, cuts.middle_end, file_size - cuts.middle_end);
  out->front.clear();
  out->back.clear();
  if (piece.coding == Coding::kGzip) {
    if (!EndsWithSyncFlush(piece.data, piece.size)) return false;
    // RFC 1952: deflate, no flags, no time, unknown system.
    static const uint8_t kHeader[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};
    out->front.assign(kHeader, kHeader + sizeof kHeader);
    AppendStored(&out->front, head, false);
    AppendStored(&out->back, tail, true);
    uLong crc = crc32_combine(Crc(head), piece.crc, static_cast<z_off_t>(middle));
    crc = crc32_combine(crc, Crc(tail), static_cast<z_off_t>(tail.size()));
    PutLe(&out->back, crc, 4);
    PutLe(&out->back, file_size & 0xFFFFFFFFu, 4);
  } else if (piece.coding == Coding::kZstd) {
    AppendRawFrame(&out->front, head);
    AppendRawFrame(&out->back, tail);
  } else {
    return false;
  }
  out->spans[0] = tag::Span{out->front.data(), out->front.size()};
  out->spans[1] = tag::Span{piece.data, piece.size};
  out->spans[2] = tag::Span{out->back.data(), out->back.size()};
  out->size = out->front.size() + piece.size + out->back.size();
  return true;
}

}  // namespace stubtool
