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
  for (size_t length : {0, 1, 127, 128, 255, 256, 65534, 65535}) {
    const std::string t(length, 't');
    const std::string certificate = Built(t);
    SCOPED_TRACE(length);
    std::string why;
    EXPECT_EQ(certificate.size(), CheckDer(certificate, 0, certificate.size(), &why)) << why;
    EXPECT_EQ(pe_image::TagCertificate(t), certificate) << "as the test's own DER writer builds it";
    // In a signature, the walk finds it as the one tag certificate.
    const std::string blob = pe_image::SignatureBlob(pe_image::CertificateSet({pe_image::SignerCertificate(), certificate}));
    tag::SignatureWalk walk;
    ASSERT_TRUE(tag::WalkSignature(Bytes(blob), Bytes(blob) + blob.size(), &walk));
    EXPECT_EQ(1u, walk.tag_certificates);
    EXPECT_EQ(t, std::string(reinterpret_cast<const char*>(walk.tag), walk.tag_length));
    EXPECT_EQ(certificate, std::string(reinterpret_cast<const char*>(walk.tag_certificate),
                                       walk.tag_certificate_end - walk.tag_certificate));
  }
}

// Only a certificate that is, byte for byte, the one the tools write for its
// tag is a tag certificate: each row changes one thing a signer or an
// attacker could, and the change must stop it being read.
TEST(TagCertificateTest, OnlyOurShapeIsATagCertificate) {
  using pe_image::Der;
  using pe_image::Extension;
  const std::string ours = pe_image::TagExtension("brand=X");
  const std::string value = Der(0x04, Der(0x04, "brand=X"));
  struct {
    const char* name;
    std::string certificate;
    bool ours;
  } cases[] = {
      {"ours", pe_image::TagCertificate("brand=X"), true},
      {"a_signers_name", pe_image::Certificate(ours, "exestub test signer"), false},
      {"a_signer_leaf_with_key_identifiers",
       pe_image::Certificate(Extension("\x55\x1D\x0E", Der(0x04, std::string(20, '\x11'))) + ours,
                             "exestub installer tag"),
       false},
      {"critical_flag", pe_image::Certificate(Der(0x30, Der(0x06, pe_image::TagOid()) + Der(0x01, "\xFF") + value),
                                              "exestub installer tag"),
       false},
      {"oid_not_first", pe_image::Certificate(Der(0x30, Der(0x05, "") + Der(0x06, pe_image::TagOid()) + value),
                                              "exestub installer tag"),
       false},
      {"more_after_the_value", pe_image::Certificate(Der(0x30, Der(0x06, pe_image::TagOid()) + value + Der(0x05, "")),
                                                     "exestub installer tag"),
       false},
      {"oid_with_one_more_arc", pe_image::Certificate(Extension(pe_image::TagOid() + "\x01", Der(0x04, "brand=X")),
                                                      "exestub installer tag"),
       false},
      {"value_a_utf8_string", pe_image::Certificate(Extension(pe_image::TagOid(), Der(0x0C, "brand=X")),
                                                    "exestub installer tag"),
       false},
      {"attribute_certificate_choice", [] {
         std::string c = pe_image::TagCertificate("brand=X");
         c[0] = (char)0xA2;  // [2]: another choice of the set, same content
         return c;
       }(), false},
      {"another_key", [] {
         std::string c = pe_image::TagCertificate("brand=X");
         c[c.find(std::string("\x03\x21\x00", 3)) + 3] = 1;
         return c;
       }(), false},
      {"another_validity", [] {
         std::string c = pe_image::TagCertificate("brand=X");
         c[c.find("000101") + 1] = '1';
         return c;
       }(), false},
      {"a_byte_more_at_the_end", [] {
         const std::string c = pe_image::TagCertificate("brand=X");  // 30 82 HH LL: over 255 bytes
         return Der(0x30, c.substr(4) + std::string(1, '\0'));
       }(), false},
  };
  for (const auto& c : cases) {
    const uint8_t* found = nullptr;
    uint32_t length = 0;
    const bool is = tag::IsTagCertificate(Bytes(c.certificate), Bytes(c.certificate) + c.certificate.size(), &found, &length);
    EXPECT_EQ(c.ours, is) << c.name;
    if (is) {
      EXPECT_EQ("brand=X", std::string(reinterpret_cast<const char*>(found), length)) << c.name;
    }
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

// Each header is written out here, apart from WriteDerHeader: the writer
// must give these bytes, and IsShortestDerHeader must take them and only
// them (it caught nothing while it was checked on WriteDerHeader's own
// output, since it compares with that).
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
    EXPECT_EQ(c.header.size(), tag::DerHeaderSize(c.length));
    tag::DerHeader read;
    ASSERT_TRUE(tag::ReadDerHeader(Bytes(c.header), c.header.size(), &read));
    EXPECT_EQ(c.length, read.length);
    EXPECT_EQ(c.header.size(), read.size);
    // Preceded by other bytes, as in a blob: only the header's own are read.
    const std::string stored = "\x30\x81" + c.header;
    EXPECT_TRUE(tag::IsShortestDerHeader(Bytes(stored), Bytes(stored) + stored.size(), 0x30, c.length)) << c.length;
  }
  // Longer than needed, of another tag, or giving another length: not the
  // shortest form of that header.
  struct {
    const char* name;
    std::string stored;
    uint8_t tag;
    uint32_t length;
  } refused[] = {
      {"long_form_for_16", std::string("\x30\x82\x00\x10", 4), 0x30, 16},
      {"one_byte_long_form_for_16", std::string("\x30\x81\x10", 3), 0x30, 16},
      {"leading_zero_for_256", std::string("\x30\x83\x00\x01\x00", 5), 0x30, 256},
      {"three_bytes_for_65535", std::string("\x30\x83\x00\xFF\xFF", 5), 0x30, 65535},
      {"another_tag", std::string("\x31\x82\x01\x00", 4), 0x30, 256},
      {"another_length", std::string("\x30\x82\x01\x01", 4), 0x30, 256},
      {"cut_before_its_start", std::string("\x82\x01\x00", 3), 0x30, 256},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(tag::IsShortestDerHeader(Bytes(r.stored), Bytes(r.stored) + r.stored.size(), r.tag, r.length))
        << r.name;
}

// The walk takes only DER lengths: a long form where a short one fits, or
// with a leading zero byte, would let two encodings of one signature differ
// in where the readers and the stamp plan see its elements.
TEST(DerElementTest, RefusesWhatDerDoesNot) {
  struct {
    const char* name;
    std::string bytes;
    bool found;
  } cases[] = {
      {"short_form", std::string("\x30\x02\x05\x00", 4), true},
      {"long_form_for_128", "\x30\x81\x80" + std::string(128, '\x05'), true},
      {"two_length_bytes_for_256", std::string("\x30\x82\x01\x00", 4) + std::string(256, '\x05'), true},
      {"long_form_for_2", std::string("\x30\x81\x02\x05\x00", 5), false},
      {"leading_zero_length_byte", std::string("\x30\x82\x00\x80", 4) + std::string(128, '\x05'), false},
      {"four_length_bytes_for_2", std::string("\x30\x84\x00\x00\x00\x02\x05\x00", 8), false},
      {"indefinite", std::string("\x30\x80\x05\x00\x00\x00", 6), false},
      {"five_length_bytes", std::string("\x30\x85\x00\x00\x00\x00\x02\x05\x00", 9), false},
      {"past_the_end", std::string("\x30\x03\x05\x00", 4), false},
      {"length_bytes_cut_short", std::string("\x30\x82\x01", 3), false},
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
