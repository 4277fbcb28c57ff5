// Accept-Encoding against the codings offered (RFC 9110, 12.5.3), and
// --encodings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/encoding.h"

namespace stubtool {
namespace {

// The offer lists below are orders of preference: when the client gives several codings the same
// q-value, the earlier one in the list wins. For example, with kGzipFirst, "gzip, deflate, br,
// zstd" picks gzip, and with kDefault it picks zstd.
const std::vector<Coding> kDefault = {Coding::kZstd, Coding::kGzip};
const std::vector<Coding> kGzipFirst = {Coding::kGzip, Coding::kZstd};
const std::vector<Coding> kGzipOnly = {Coding::kGzip};
const std::vector<Coding> kNone = {};

TEST(EncodingTest, NegotiationTable) {
  struct Case {
    // Each row points at one of the shared lists above, so several rows can use the same offer
    // without copying it.
    const char* accept;  // null: no Accept-Encoding at all
    const std::vector<Coding>* offered;
    Coding expected;
    // True when identity is excluded and no offered coding is acceptable. In that case the
    // expected coding is still identity, because the response goes out without a coding rather
    // than being refused.
    bool nothing_acceptable;
  };
  // Worked case: for "gzip;q=0.5, identity;q=0.501", identity's 0.501 beats gzip's 0.5, so
  // identity is expected. At an equal 0.5, gzip wins instead.
  const Case cases[] = {
      // Never compressed unasked.
      {nullptr, &kDefault, Coding::kIdentity, false},
      {"", &kDefault, Coding::kIdentity, false},
      // What browsers and curl --compressed send.
      {"gzip, deflate, br, zstd", &kDefault, Coding::kZstd, false},
      {"gzip, deflate, br, zstd", &kGzipFirst, Coding::kGzip, false},
      {"deflate, gzip", &kDefault, Coding::kGzip, false},
      {"gzip", &kNone, Coding::kIdentity, false},
      {"br", &kDefault, Coding::kIdentity, false},
      // q-values: the highest wins, then the server's order; 0 excludes.
      {"gzip;q=1, zstd;q=0.5", &kDefault, Coding::kGzip, false},
      {"gzip;q=0.5, zstd;q=0.501", &kGzipFirst, Coding::kZstd, false},
      {"zstd;q=0, gzip", &kDefault, Coding::kGzip, false},
      {"zstd;q=0.000, gzip;q=0.001", &kDefault, Coding::kGzip, false},
      {"gzip;q=0.5, identity", &kDefault, Coding::kIdentity, false},
      {"gzip;q=0.5, identity;q=0.5", &kDefault, Coding::kGzip, false},
      {"gzip;q=0.001", &kDefault, Coding::kGzip, false},
      {"gzip;q=0.5, identity;q=0.501", &kDefault, Coding::kIdentity, false},
      {"gzip ; Q=0.9 , zstd;q=0.8", &kDefault, Coding::kGzip, false},
      // Names are case-insensitive; x-gzip is gzip.
      {"GZIP", &kDefault, Coding::kGzip, false},
      {"ZsTd", &kDefault, Coding::kZstd, false},
      {"x-gzip", &kDefault, Coding::kGzip, false},
      {"X-Gzip;q=0.3, zstd;q=0.2", &kDefault, Coding::kGzip, false},
      // "*" covers every coding not named.
      {"*", &kDefault, Coding::kZstd, false},
      {"*;q=0.5, zstd;q=0", &kDefault, Coding::kGzip, false},
      {"*;q=0, gzip", &kDefault, Coding::kGzip, false},
      {"*;q=0, identity;q=0.1", &kDefault, Coding::kIdentity, false},
      // Identity excluded: a coding if one is acceptable, else identity all
      // the same (RFC 9110 12.5.3: send without a coding, not 406).
      {"identity;q=0", &kDefault, Coding::kIdentity, true},
      {"identity;q=0, gzip", &kDefault, Coding::kGzip, false},
      {"*;q=0", &kDefault, Coding::kIdentity, true},
      {"br, identity;q=0", &kDefault, Coding::kIdentity, true},
      {"gzip, identity;q=0", &kNone, Coding::kIdentity, true},
      // Malformed elements are skipped, the rest still read.
      {"gzip;q=2, zstd;q=0.3", &kDefault, Coding::kZstd, false},
      {"gzip;q=1.5", &kDefault, Coding::kIdentity, false},
      {"gzip;q=0.1234", &kDefault, Coding::kIdentity, false},
      {"gzip;q=, zstd;q=x", &kDefault, Coding::kIdentity, false},
      {"gzip;level=9", &kDefault, Coding::kIdentity, false},
      {"gz ip, zstd", &kDefault, Coding::kZstd, false},
      {"\"gzip\", ;q=1, ,,, zstd", &kDefault, Coding::kZstd, false},
      {"gzip;q=-1", &kDefault, Coding::kIdentity, false},
      {"identity;q=0;q=0, gzip;q=0", &kGzipOnly, Coding::kIdentity, false},
      // A name given twice keeps its highest q-value.
      {"gzip;q=0, gzip;q=0.5", &kGzipOnly, Coding::kGzip, false},
  };
  for (const Case& c : cases) {
    // A null accept stands for a request with no Accept-Encoding header at all. The empty string
    // stands for a header that is present but empty, and both must give identity.
    Negotiated got = NegotiateCoding(c.accept, *c.offered);
    // The codings are compared by their names as strings, so a failure prints readable names next
    // to the header value that caused it.
    EXPECT_EQ(CodingName(got.coding), std::string(CodingName(c.expected)))
        << "Accept-Encoding: " << (c.accept ? c.accept : "(none)");
    EXPECT_EQ(got.nothing_acceptable, c.nothing_acceptable) << "Accept-Encoding: " << (c.accept ? c.accept : "(none)");
  }
}

// The value repeats a 22-character element 20000 times, about 440 KB, followed by one usable
// element. Each gzip;q=0 excludes gzip, and each x element names an unknown coding, so only the
// trailing zstd;q=0.1 can win. The test checks only the result, so a parser that rescans per
// element would show up as a long run, not as a failure.
TEST(EncodingTest, GiantAndHostileValuesStayLinear) {
  // A request head's worth of elements: read once, each skipped or kept.
  std::string giant;
  for (int i = 0; i < 20000; ++i) giant += "gzip;q=0, x;q=1;;;;=, ";
  giant += "zstd;q=0.1";
  Negotiated got = NegotiateCoding(giant.c_str(), kDefault);
  EXPECT_EQ(got.coding, Coding::kZstd);
  // 200000 commas make only empty elements, which name nothing, so nothing is compressed.
  std::string commas(200000, ',');
  EXPECT_EQ(NegotiateCoding(commas.c_str(), kDefault).coding, Coding::kIdentity);
}

// ParseEncodings turns the option text into an ordered offer list. "identity" is accepted but adds
// no entry. An unknown name, a repeated name, an empty element from a trailing comma, or an
// upper-case name is refused with a message.
TEST(EncodingTest, EncodingsOption) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<Coding> offered;
  };
  const Case cases[] = {
      {"zstd,gzip", true, {Coding::kZstd, Coding::kGzip}},
      {"gzip, zstd", true, {Coding::kGzip, Coding::kZstd}},
      {"gzip", true, {Coding::kGzip}},
      {"identity", true, {}},
      {"gzip,identity", true, {Coding::kGzip}},
      {"", false, {}},
      {"br", false, {}},
      {"gzip,gzip", false, {}},
      {"gzip,", false, {}},
      {"GZIP", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<Coding> offered;
    std::string error;
    // The error text is printed with each row, so a wrong answer shows the parser's own reason.
    EXPECT_EQ(ParseEncodings(c.text, &offered, &error), c.ok) << c.text << ": " << error;
    // The error must be non-empty only when the text is refused. On success it is not checked.
    if (c.ok) EXPECT_EQ(offered, c.offered) << c.text;
    else EXPECT_FALSE(error.empty()) << c.text;
  }
}

}  // namespace
}  // namespace stubtool
