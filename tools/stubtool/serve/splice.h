// A compressed response spliced from three pieces. Every stamp patches the
// same few header fields in the first bytes of a file and rewrites the
// certificate table at its end; what lies between is the same for every
// tag. That middle is compressed once per file version, into a piece that
// starts and ends on a byte boundary and refers to nothing outside itself.
// Each response then sends
//
//   gzip:  one member: header | stored head | the piece's deflate blocks
//          (ended by a sync flush, no final bit) | stored tail, final bit |
//          CRC-32 (combined from the three parts') | ISIZE
//   zstd:  frames: head in raw blocks | the piece's frames | tail in raw blocks
//
// so a response costs O(tag) bytes of its own and no compression. One gzip
// member only: a browser that meets a second member saves the first alone.
// Pure functions over bytes; CRC-32 from zlib.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "serve/encoding.h"
#include "tag/tag_stamp.h"

namespace stubtool {

// Where a file version is cut: [0, head_end) holds every field a stamp
// patches, [head_end, middle_end) is the same in every stamped copy, and
// the rest is the certificate table. A file that cannot carry a tag is one
// middle. middle_end == head_end: nothing to compress.
struct Cuts {
  uint64_t head_end = 0;
  uint64_t middle_end = 0;
};

Cuts CutFile(tag::SiteRefusal refusal, const tag::TagSite& site, uint64_t size);

// A middle compressed once: its coded bytes (where they live is the
// owner's business), and what a response needs to splice it.
struct Piece {
  virtual ~Piece() = default;
  Coding coding = Coding::kGzip;
  Cuts cuts;
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t crc = 0;    // CRC-32 of the middle's raw bytes (gzip)
  std::string digest;  // of the coded bytes, 32 hex digits: part of the entity tag
};

// One encoded response: its own bytes before and after the piece, and the
// three spans in order.
struct EncodedBody {
  std::vector<uint8_t> front;
  std::vector<uint8_t> back;
  tag::Span spans[3];
  uint64_t size = 0;
};

// Encodes the file `file` (`count` spans, `file_size` bytes: a stamped copy
// or the file as it is) whose bytes [cuts.head_end, cuts.middle_end) are
// the middle `piece` was made from. False when the cuts do not fit the file
// or `piece` is of no coding this knows.
bool Splice(const tag::Span* file, size_t count, uint64_t file_size, const Piece& piece, EncodedBody* out);

// The raw deflate piece's end: a sync flush leaves an empty stored block
// without the final bit.
bool EndsWithSyncFlush(const uint8_t* data, size_t size);

}  // namespace stubtool
