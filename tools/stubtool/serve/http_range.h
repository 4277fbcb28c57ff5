// The Range header of a GET, for one representation of `size` bytes, and
// the part of a stamped file's pieces that a range selects. Pure functions
// over bytes: the server and its fuzzer call them alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "tag/tag_stamp.h"  // tag::Span: the pieces of a stamped file

namespace stubtool {

struct ByteRange {
  enum Kind {
    kWhole,          // no usable single range: send the whole file (200)
    kPart,           // send [first, last] (206)
    kUnsatisfiable,  // a valid range that selects nothing (416)
  };
  Kind kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// `header` is the Range field's value. Only "bytes=" with one range is
// honoured (first-last, first-, -suffix, with optional blanks around the
// numbers); a malformed header, another unit, or several ranges give kWhole,
// as a server may ignore any Range it does not want to serve piecewise.
ByteRange ParseRange(std::string_view header, uint64_t size);

// Fills `out` (room for `count` spans) with the bytes [offset, offset +
// length) of the concatenation of `pieces`, skipping empty spans; returns how
// many it wrote. The selection must lie inside the pieces.
size_t SliceSpans(const tag::Span* pieces, size_t count, uint64_t offset, uint64_t length, tag::Span* out);

}  // namespace stubtool
