// The digests that a download's entity tag is made of: one of the file's
// bytes, computed once when a version of the file is mapped, and one of the
// tag. Both are SHA-256, cut to their first 128 bits (32 hex digits): the
// same file gives the same entity tag on every origin that serves it, and
// `sha256sum FILE` shows the file's digest as the first 32 digits of its sum.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace stubtool {

// Lower-case hex of the first 128 bits of SHA-256 over `size` bytes.
// Reads every byte: on a mapped file, call it where a fault is caught.
std::string ContentDigest(const uint8_t* data, size_t size);

inline std::string ContentDigest(std::string_view text) {
  return ContentDigest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// ContentDigest of a tag, remembered by each thread for the tags it saw
// last (within kTagDigestBytes): a deployment issues a few tags, asked for
// again and again, and every HEAD and 304 of one needs its digest. What a
// thread keeps is bounded in bytes, entries' own costs included.
constexpr size_t kTagDigestBytes = 256u << 10;
std::string TagDigest(std::string_view tag);

}  // namespace stubtool
