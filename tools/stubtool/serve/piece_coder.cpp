#include "serve/piece_coder.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace stubtool {
namespace {

// Input is fed in steps of this, so a cancel is seen within one step.
constexpr size_t kStep = 1u << 20;

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

bool Deflate(int level, const uint8_t* data, size_t size, const PieceSink& sink, std::string* error,
             const std::atomic<bool>* cancel) {
  z_stream z{};
  // Raw deflate (no zlib or gzip wrapper): the response's gzip member
  // wraps the pieces itself.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    *error = "zlib cannot start deflate";
    return false;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &deflateEnd);
  std::vector<uint8_t> out(256u << 10);
  size_t at = 0;
  do {
    if (Cancelled(cancel)) {
      *error = "cancelled";
      return false;
    }
    const size_t n = std::min(size - at, kStep);
    z.next_in = const_cast<uint8_t*>(data + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // The last input ends in a sync flush: an empty stored block without
    // the final bit, so the piece ends byte-aligned and blocks may follow.
    const int flush = at == size ? Z_SYNC_FLUSH : Z_NO_FLUSH;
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
  } while (at < size);
  return true;
}

bool Zstd(int level, const uint8_t* data, size_t size, const PieceSink& sink, std::string* error,
          const std::atomic<bool>* cancel) {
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
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, size))) {
    *error = "libzstd refused the piece's parameters";
    return false;
  }
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  size_t at = 0;
  bool done = false;
  while (!done) {
    if (Cancelled(cancel)) {
      *error = "cancelled";
      return false;
    }
    const size_t n = std::min(size - at, kStep);
    ZSTD_inBuffer in{data + at, n, 0};
    at += n;
    const ZSTD_EndDirective mode = at == size ? ZSTD_e_end : ZSTD_e_continue;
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

bool CompressPiece(Coding coding, int level, const uint8_t* data, size_t size, const PieceSink& sink,
                   uint32_t* crc, std::string* error, const std::atomic<bool>* cancel) {
  if (size == 0) {
    *error = "nothing to compress";
    return false;
  }
  uLong sum = crc32(0, Z_NULL, 0);
  for (size_t at = 0; at < size; at += std::min(size - at, kStep))
    sum = crc32(sum, data + at, static_cast<uInt>(std::min(size - at, kStep)));
  *crc = static_cast<uint32_t>(sum);
  if (coding == Coding::kGzip) return Deflate(level, data, size, sink, error, cancel);
  if (coding == Coding::kZstd) return Zstd(level, data, size, sink, error, cancel);
  *error = "no such coding";
  return false;
}

}  // namespace stubtool
