// Compressing a file's middle into a piece (see splice.h), with zlib and
// libzstd: raw deflate ended by a sync flush, so the piece starts and ends
// on a byte boundary with no final block; zstd frames with a window of at
// most 8 MiB (RFC 9659, and what browsers decode) and their checksum.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "serve/encoding.h"

namespace stubtool {

// The default levels: the smallest pieces each library makes; a piece is
// made once per file version, off the request path.
constexpr int kGzipLevel = 9;
constexpr int kZstdLevel = 19;
constexpr int kZstdWindowLog = 23;
constexpr int kZstdChainLog = 21;
constexpr int kZstdHashLog = 20;

// Takes each run of coded bytes; false stops the compression.
using PieceSink = std::function<bool(const uint8_t*, size_t)>;
// Copies `size` raw bytes from offset `at` of the middle into `into`; false
// when they cannot be read (a mapped file cut short).
using PieceSource = std::function<bool(uint64_t at, size_t size, uint8_t* into)>;

// Compresses the `size` raw bytes (at least 1) that `source` gives, in
// `coding` at `level`, and gives their CRC-32 in `crc`. False with `error`
// set when a library fails, the source or the sink refuses, or `cancel`
// becomes true.
bool CompressPiece(Coding coding, int level, uint64_t size, const PieceSource& source, const PieceSink& sink,
                   uint32_t* crc, std::string* error, const std::atomic<bool>* cancel = nullptr);

// The same over bytes in memory.
bool CompressPiece(Coding coding, int level, const uint8_t* data, size_t size, const PieceSink& sink,
                   uint32_t* crc, std::string* error, const std::atomic<bool>* cancel = nullptr);

}  // namespace stubtool
