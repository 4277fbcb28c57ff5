#include "tag/tag_certificate.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/pe_image.h"
#include "tag/tag_certificate_format.h"

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Built(const std::string& tag) {
  std::string certificate(tag::TagCertificateSize((uint32_t)tag.size()), '?');
  tag::WriteTagCertificate(reinterpret_cast<uint8_t*>(certificate.data()), Bytes(tag), (uint32_t)tag.size());
  return certificate;
}

// DER as a strict reader takes it, written here apart from the code under
// test: every length definite and in its shortest form, and every
// constructed element exactly filled by its children. Returns the offset
// after the element at `at`, or npos.
size_t CheckDer(const std::string& b, size_t at, size_t end, std::string* why) {
  if (end - at < 2) return *why = "header cut short", std::string::npos;
  const uint8_t tag = (uint8_t)b[at];
  size_t length = (uint8_t)b[at + 1], header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || end - at - 2 < count) return *why = "bad length form", std::string::npos;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | (uint8_t)b[at + 2 + i];
    header += count;
    if (length < 0x80 || (uint8_t)b[at + 2] == 0) return *why = "length not in its shortest form", std::string::npos;
  }
  if (length > end - at - header) return *why = "content past its parent", std::string::npos;
  const size_t content = at + header, content_end = content + length;
  if (tag & 0x20)
    for (size_t child = content; child < content_end;)
      if ((child = CheckDer(b, child, content_end, why)) == std::string::npos) return std::string::npos;
  return content_end;
}

TEST(TagCertificateTest, IsStrictDerAndCarriesTheTagForEveryLengthForm) {
  // Lengths of one byte, of two (past 127, past 255) and of three (the
  // longest tag takes its certificate past 65,535).
  for (size_t length : {1, 127, 128, 255, 256, 65534}) {
    const std::string t(length, 't');
    const std::string certificate = Built(t);
    SCOPED_TRACE(length);
    std::string why;
    EXPECT_EQ(certificate.size(), CheckDer(certificate, 0, certificate.size(), &why)) << why;
    // In a signature, the walk finds it as the one tag certificate.
    const std::string blob = pe_image::SignatureBlob(pe_image::CertificateSet({pe_image::SignerCertificate(), certificate}));
    tag::SignatureWalk walk;
    ASSERT_TRUE(tag::WalkSignature(Bytes(blob), Bytes(blob) + blob.size(), &walk));
    EXPECT_EQ(1u, walk.tag_extensions);
    ASSERT_NE(nullptr, walk.tag);
    EXPECT_EQ(t, std::string(reinterpret_cast<const char*>(walk.tag), walk.tag_length));
    EXPECT_EQ(certificate, std::string(reinterpret_cast<const char*>(walk.tag_certificate),
                                       walk.tag_certificate_end - walk.tag_certificate));
  }
}

TEST(TagCertificateTest, NamesNoChainCanUse) {
  // Subject and issuer are our one name, and the extension is not critical:
  // no BOOLEAN stands between its OID and its value.
  const std::string certificate = Built("brand=X");
  const std::string name = pe_image::Der(0x0C, "exestub installer tag");
  const size_t issuer = certificate.find(name);
  ASSERT_NE(std::string::npos, issuer);
  EXPECT_NE(std::string::npos, certificate.find(name, issuer + 1)) << "subject";
  EXPECT_NE(std::string::npos, certificate.find(pe_image::Der(0x06, pe_image::TagOid()) + pe_image::Der(0x04, pe_image::Der(0x04, "brand=X"))));
}

TEST(DerHeaderTest, ShortestFormsAndTheirSizes) {
  struct {
    uint32_t length;
    std::string header;
  } cases[] = {
      {0, std::string("\x30\x00", 2)},
      {127, "\x30\x7F"},
      {128, "\x30\x81\x80"},
      {255, "\x30\x81\xFF"},
      {256, std::string("\x30\x82\x01\x00", 4)},
      {65535, "\x30\x82\xFF\xFF"},
      {65536, std::string("\x30\x83\x01\x00\x00", 5)},
      {0xFFFFFFFF, "\x30\x84\xFF\xFF\xFF\xFF"},
  };
  for (const auto& c : cases) {
    uint8_t out[tag::kMaxDerHeaderSize];
    const uint32_t size = tag::WriteDerHeader(out, 0x30, c.length);
    EXPECT_EQ(c.header, std::string(reinterpret_cast<char*>(out), size)) << c.length;
    EXPECT_EQ(size, tag::DerHeaderSize(c.length));
    tag::DerHeader read;
    ASSERT_TRUE(tag::ReadDerHeader(out, size, &read));
    EXPECT_EQ(c.length, read.length);
    EXPECT_EQ(size, read.size);
    EXPECT_TRUE(tag::IsShortestDerHeader(out, out + size, 0x30, c.length));
  }
  // Longer than needed, or of another tag: not the shortest form.
  const std::string long_form("\x30\x82\x00\x10", 4);
  EXPECT_FALSE(tag::IsShortestDerHeader(Bytes(long_form), Bytes(long_form) + 4, 0x30, 16));
  EXPECT_FALSE(tag::IsShortestDerHeader(Bytes(long_form), Bytes(long_form) + 4, 0xA0, 16));
}

TEST(DerElementTest, RefusesWhatDerDoesNot) {
  struct {
    const char* name;
    std::string bytes;
    bool found;
  } cases[] = {
      {"short_form", std::string("\x30\x02\x05\x00", 4), true},
      {"long_form", std::string("\x30\x81\x02\x05\x00", 5), true},
      {"four_length_bytes", std::string("\x30\x84\x00\x00\x00\x02\x05\x00", 8), true},
      {"indefinite", std::string("\x30\x80\x05\x00\x00\x00", 6), false},
      {"five_length_bytes", std::string("\x30\x85\x00\x00\x00\x00\x02\x05\x00", 9), false},
      {"past_the_end", std::string("\x30\x03\x05\x00", 4), false},
      {"length_bytes_cut_short", std::string("\x30\x82\x00", 3), false},
      {"header_cut_short", std::string("\x30", 1), false},
      {"huge_length", std::string("\x30\x84\xFF\xFF\xFF\xFF\x00", 7), false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    const uint8_t* at = exact.data();
    const uint8_t* end = tag::FindDerElement(&at, exact.data() + exact.size(), tag::kDerSequence);
    EXPECT_EQ(c.found, end != nullptr) << c.name;
    if (end != nullptr) {
      EXPECT_EQ(exact.data() + exact.size(), end) << c.name;
    }
  }
}

}  // namespace
