// The Range header against a representation size taken from the input: a
// part always lies inside the file, and slicing it over uneven pieces
// yields exactly its bytes.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "serve/http_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t file_size = (static_cast<uint64_t>(data[0]) << 8 | data[1]) % 4096;
  std::string_view header(reinterpret_cast<const char*>(data + 2), size - 2);
  stubtool::ByteRange range = stubtool::ParseRange(header, file_size);
  if (range.kind != stubtool::ByteRange::kPart) return 0;
  if (range.first > range.last || range.last >= file_size) __builtin_trap();

  std::vector<uint8_t> file(file_size);
  for (uint64_t i = 0; i < file_size; ++i) file[i] = static_cast<uint8_t>(i * 7 + 3);
  // Pieces of 0, 1, 2, ... bytes until the file is covered.
  std::vector<tag::Span> pieces;
  for (uint64_t at = 0, n = 0; at < file_size; at += n, ++n)
    pieces.push_back({file.data() + at, static_cast<size_t>(n < file_size - at ? n : file_size - at)});
  std::vector<tag::Span> out(pieces.size());
  uint64_t length = range.last - range.first + 1;
  size_t count = stubtool::SliceSpans(pieces.data(), pieces.size(), range.first, length, out.data());
  uint64_t at = range.first;
  for (size_t i = 0; i < count; ++i) {
    if (out[i].size == 0 || std::memcmp(out[i].bytes, file.data() + at, out[i].size) != 0) __builtin_trap();
    at += out[i].size;
  }
  if (at != range.last + 1) __builtin_trap();
  return 0;
}
