// Content codings: which one a response is sent in, from the request's
// Accept-Encoding and the codings the server offers (RFC 9110, 12.5.3).
// Pure functions over text: the server, its tests and its fuzzer call them
// alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stubtool {

enum class Coding { kIdentity, kGzip, kZstd };
constexpr int kCodings = 3;

// The coding's token as HTTP writes it ("identity", "gzip", "zstd").
const char* CodingName(Coding coding);

// Reads --encodings: a comma-separated list of gzip, zstd and identity, in
// order of preference. The codings offered, identity left out (it is always
// there to fall back on); false with `error` set on an unknown or repeated
// name or an empty list.
bool ParseEncodings(std::string_view text, std::vector<Coding>* offered, std::string* error);

struct Negotiated {
  Coding coding = Coding::kIdentity;
  // Nothing offered was acceptable, identity included (identity;q=0 or
  // *;q=0): RFC 9110 then has the server send identity all the same.
  bool nothing_acceptable = false;
};

// The coding for a response. `accept_encoding` is the field's value, its
// lines joined with ", ", or null when the request has none: then identity,
// since a client that did not ask (curl without --compressed, wget, BITS)
// may save the body as it comes. Names are case-insensitive, x-gzip is
// gzip, a q-value of 0 excludes, "*" stands for every coding not named, and
// the highest q-value wins, a tie going to the earlier of `offered` and to
// a coding over identity; identity not named (nor "*") is the fallback,
// never preferred to a coding asked for. Malformed elements are skipped,
// never an error.
Negotiated NegotiateCoding(const char* accept_encoding, const std::vector<Coding>& offered);

}  // namespace stubtool
