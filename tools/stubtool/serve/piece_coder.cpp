#include "serve/piece_coder.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace stubtool {
namespace {

// Input is fed in steps of this, so a cancel is seen within one step (a
// tenth of a second at zstd's level 19).
constexpr size_t kStep = 128u << 10;

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Pulls the raw bytes a step at a time, and keeps their CRC-32.
struct Input {
  const PieceSource& source;
  uint64_t size;
  uint64_t at = 0;
  uLong crc = crc32(0, Z_NULL, 0);
  std::vector<uint8_t> step;
  // The next step's bytes; false when they cannot be read.
  bool Next(size_t* n) {
    *n = static_cast<size_t>(std::min<uint64_t>(size - at, kStep));
    step.resize(*n);
    if (!source(at, *n, step.data())) return false;
    crc = crc32(crc, step.data(), static_cast<uInt>(*n));
    at += *n;
    return true;
  }
};

bool Deflate(int level, Input& input, const PieceSink& sink, std::string* error, const std::atomic<bool>* cancel) {
  z_stream z{};
  // Raw deflate (no zlib or gzip wrapper): the response's gzip member
  // wraps the pieces itself.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    *error = "zlib cannot start deflate";
    return false;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &deflateEnd);
  std::vector<uint8_t> out(256u << 10);
  do {
    if (Cancelled(cancel)) {
      *error = "cancelled";
      return false;
    }
    size_t n = 0;
    if (!input.Next(&n)) {
      *error = "the file could not be read";
      return false;
    }
    z.next_in = input.step.data();
    z.avail_in = static_cast<uInt>(n);
    // The last input ends in a sync flush: an empty stored block without
    // the final bit, so the piece ends byte-aligned and blocks may follow.
    const int flush = input.at == input.size ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int status = deflate(&z, flush);
      if (status != Z_OK && status != Z_BUF_ERROR) {
        *error = "zlib deflate failed";
        return false;
      }
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0 && !sink(out.data(), produced)) {
        *error = "the piece could not be written";
        return false;
      }
    } while (z.avail_out == 0);
  } while (input.at < input.size);
  return true;
}

bool Zstd(int level, Input& input, const PieceSink& sink, std::string* error, const std::atomic<bool>* cancel) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (context == nullptr) {
    *error = "libzstd cannot start";
    return false;
  }
  ZSTD_CCtx* c = context.get();
  // Window at most 8 MiB: a larger one is refused by browsers. The
  // checksum lets a decoder see a damaged piece.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kZstdWindowLog)) ||
      // Smaller match tables than level 19's own: 13 MiB of memory instead
      // of 81, for pieces 0.5% larger (measured on 8 MB of x86 libraries).
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, kZstdChainLog)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, kZstdHashLog)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, input.size))) {
    *error = "libzstd refused the piece's parameters";
    return false;
  }
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  bool done = false;
  while (!done) {
    if (Cancelled(cancel)) {
      *error = "cancelled";
      return false;
    }
    size_t n = 0;
    if (!input.Next(&n)) {
      *error = "the file could not be read";
      return false;
    }
    ZSTD_inBuffer in{input.step.data(), n, 0};
    const ZSTD_EndDirective mode = input.at == input.size ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer buffer{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(c, &buffer, &in, mode);
      if (ZSTD_isError(left)) {
        *error = std::string("libzstd: ") + ZSTD_getErrorName(left);
        return false;
      }
      if (buffer.pos > 0 && !sink(out.data(), buffer.pos)) {
        *error = "the piece could not be written";
        return false;
      }
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) {
        done = mode == ZSTD_e_end;
        break;
      }
    }
  }
  return true;
}

}  // namespace

bool CompressPiece(Coding coding, int level, uint64_t size, const PieceSource& source, const PieceSink& sink,
                   uint32_t* crc, std::string* error, const std::atomic<bool>* cancel) {
  if (size == 0) {
    *error = "nothing to compress";
    return false;
  }
  Input input{source, size, 0, crc32(0, Z_NULL, 0), {}};
  bool made = false;
  if (coding == Coding::kGzip) made = Deflate(level, input, sink, error, cancel);
  else if (coding == Coding::kZstd) made = Zstd(level, input, sink, error, cancel);
  else *error = "no such coding";
  *crc = static_cast<uint32_t>(input.crc);
  return made;
}

bool CompressPiece(Coding coding, int level, const uint8_t* data, size_t size, const PieceSink& sink,
                   uint32_t* crc, std::string* error, const std::atomic<bool>* cancel) {
  auto source = [data](uint64_t at, size_t n, uint8_t* into) {
    std::memcpy(into, data + at, n);
    return true;
  };
  return CompressPiece(coding, level, size, source, sink, crc, error, cancel);
}

}  // namespace stubtool
