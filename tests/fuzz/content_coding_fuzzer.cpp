// Accept-Encoding from the input picks an offered coding or identity, and a
// file built from the input, cut anywhere, spliced around its compressed
// middle decodes (zlib, libzstd) to exactly the file.
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serve/encoding.h"
#include "serve/piece_coder.h"
#include "serve/splice.h"

using stubtool::Coding;

namespace {

// Both codings decode into a 64 KiB buffer. The file is capped at 16 KiB, so a correct body always
// fits, and extra output shows up as a mismatch rather than an overflow.
std::string Decode(Coding coding, const std::string& coded) {
  std::string out(1 << 16, '\0');
  if (coding == Coding::kZstd) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    ZSTD_inBuffer in{coded.data(), coded.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Feeds the body until zstd has taken all of it. Any decoder error traps. Trailing bytes
    // beyond a finished frame would be read as the start of another frame.
    while (in.pos < in.size)
      if (ZSTD_isError(ZSTD_decompressStream(d.get(), &o, &in))) __builtin_trap();
    out.resize(o.pos);
    return out;
  }
  z_stream z{};
  // A window value of 31 is 15 plus 16, which makes zlib expect a gzip header and trailer with the
  // largest window.
  inflateInit2(&z, 31);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One member, ending where the body ends.
  if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.avail_in != 0) __builtin_trap();
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Bytes 0 to 3 steer the run: bit 0 of byte 0 chooses the offer list, byte 1 the head cut and
  // byte 2 the tail cut. The header text starts at byte 4.
  const std::string accept(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::vector<Coding> offered = data[0] & 1 ? std::vector<Coding>{Coding::kGzip, Coding::kZstd}
                                                  : std::vector<Coding>{Coding::kZstd};
  stubtool::Negotiated got = stubtool::NegotiateCoding(accept.c_str(), offered);
  // Whatever is negotiated must be identity or one of the offered codings. If nothing was
  // acceptable, it must be identity.
  bool known = got.coding == Coding::kIdentity;
  for (Coding c : offered) known = known || got.coding == c;
  if (!known || (got.nothing_acceptable && got.coding != Coding::kIdentity)) __builtin_trap();

  // The input (up to 16 KiB) as the file; head and tail cut by its first bytes.
  const size_t file_size = size > 16384 ? 16384 : size;
  // Each cut is at most half the file. For a 10-byte input the modulus is 6; bytes 5 and 5 give
  // head 5 and tail 5, which meets the size, so the run stops. Every compressed middle is
  // non-empty.
  const uint64_t head = data[1] % (file_size / 2 + 1);
  const uint64_t tail = data[2] % (file_size / 2 + 1);
  if (head + tail >= file_size) return 0;
  const tag::Span whole{data, file_size};
  for (Coding coding : {Coding::kGzip, Coding::kZstd}) {
    // The piece owns the bytes the sink appends to.
    struct : stubtool::Piece {
      std::vector<uint8_t> bytes;
    } piece;
    std::string error;
    auto sink = [&piece](const uint8_t* b, size_t n) {
      piece.bytes.insert(piece.bytes.end(), b, b + n);
      return true;
    };
    piece.coding = coding;
    piece.cuts = stubtool::Cuts{head, file_size - tail};
    if (!stubtool::CompressPiece(coding, 1, data + head, file_size - head - tail, sink, &piece.crc, &error))
      __builtin_trap();
    // Set only after compression ends, because insert may have moved the vector's storage.
    piece.data = piece.bytes.data();
    piece.size = piece.bytes.size();
    stubtool::EncodedBody body;
    if (!stubtool::Splice(&whole, 1, file_size, piece, &body)) __builtin_trap();
    std::string coded;
    for (const tag::Span& s : body.spans) coded.append(reinterpret_cast<const char*>(s.bytes), s.size);
    // The whole file must come back, head and tail included, not just the compressed middle.
    if (Decode(coding, coded) != std::string(reinterpret_cast<const char*>(data), file_size)) __builtin_trap();
  }
  return 0;
}
