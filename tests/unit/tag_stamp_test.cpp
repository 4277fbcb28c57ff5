#include "tag/tag_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/pe_image.h"

namespace {

using tag::TagForm;

const uint32_t kChecksumField = pe_image::kLfanew + 24 + 64;
const uint32_t kTable = 0x200;

// The PE checksum the plain way: 16-bit words with the carries folded in,
// the checksum field skipped, plus the length.
uint32_t Checksum(const std::string& b) {
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i >= kChecksumField && i < kChecksumField + 4) continue;
    sum += (uint8_t)b[i] | (i + 1 < b.size() ? (uint8_t)b[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint32_t)sum + (uint32_t)b.size();
}

std::string WithChecksum(std::string b) {
  pe_image::Put32(b, kChecksumField, Checksum(b));
  return b;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The file `image` becomes when `tag` is stamped in `form` (empty:
// cleared), joined from the plan's pieces; "<refused>" when the file, the
// form or the tag is refused.
std::string Stamped(const std::string& image, const std::string& tag, TagForm form = TagForm::kCertificate) {
  tag::TagSite site;
  if (tag::FindTagSite(Bytes(image), image.size(), &site) != tag::SiteRefusal::kNone) return "<refused>";
  std::string buffer(tag::TagTailCapacity(form, tag.size()), '?');
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(Bytes(image), site, form, Bytes(tag), tag.size(), reinterpret_cast<uint8_t*>(buffer.data()),
                         &stamp))
    return "<refused>";
  tag::Span pieces[tag::kMaxStampPieces];
  const int count = tag::StampPieces(Bytes(image), stamp, pieces);
  std::string out;
  for (int i = 0; i < count; ++i) out.append(reinterpret_cast<const char*>(pieces[i].bytes), pieces[i].size);
  EXPECT_EQ(stamp.size, out.size());
  return out;
}

TagForm Other(TagForm form) { return form == TagForm::kCertificate ? TagForm::kPadding : TagForm::kCertificate; }
const char* Name(TagForm form) { return form == TagForm::kCertificate ? "certificate" : "padding"; }

// What a reader sees in `image`: the tag and its form, or "<none>".
std::string Read(const std::string& image) {
  tag::StoredTag found;
  if (tag::ReadTag(Bytes(image), image.size(), &found) != tag::TagRead::kUsable) return "<none>";
  return std::string(Name(found.form)) + ":" + std::string(reinterpret_cast<const char*>(found.bytes), found.length);
}

// Tags of every length modulo 8, the longest, and bytes a reader must keep.
std::vector<std::string> Tags() {
  std::vector<std::string> tags = {std::string(65534, 'x'), "\x01\x80\xff\\", "brand=PEMBLO&lang=en"};
  for (size_t n = 1; n <= 8; ++n) tags.push_back(std::string(n, (char)('a' + n)));
  return tags;
}

// Signed files whose signatures hold a certificate set: their blob lengths
// take every value modulo 8, and one set starts empty, so that a tag
// certificate grows its header from one length byte to two.
std::vector<std::string> SignedWithCertificateSets() {
  std::vector<std::string> images;
  for (size_t signer = 300; signer < 308; ++signer)
    images.push_back(WithChecksum(pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, signer)));
  images.push_back(WithChecksum(pe_image::ImageWithCertificates({}, 300)));
  return images;
}

uint32_t BlobLength(const std::string& image) {
  const uint32_t table = pe_image::Get32(image, pe_image::kSecurityDirectory);
  return ((uint8_t)image[table + 10] << 8) | (uint8_t)image[table + 11];
}

// The certificate form: the stamp reads back, and the file keeps the strict
// rule: one entry as long as the table, nothing after the DER blob but
// fewer than 8 zero bytes.
void ExpectStrictAndRight(const std::string& stamped, const std::string& context) {
  SCOPED_TRACE(context);
  const uint32_t table = pe_image::Get32(stamped, pe_image::kSecurityDirectory);
  const uint32_t size = pe_image::Get32(stamped, pe_image::kSecurityDirectory + 4);
  EXPECT_EQ(stamped.size(), (size_t)table + size);
  EXPECT_EQ(size, pe_image::Get32(stamped, table));
  EXPECT_EQ(0u, size % 8);
  EXPECT_EQ(Checksum(stamped), pe_image::Get32(stamped, kChecksumField));
}

TEST(TagStampTest, BothFormsStampReplaceAndClearToTheSignedBytes) {
  for (const std::string& plain : SignedWithCertificateSets()) {
    for (TagForm form : {TagForm::kCertificate, TagForm::kPadding}) {
      if (form == TagForm::kPadding && BlobLength(plain) % 8 == 5) continue;  // no place for a record
      for (const std::string& t : Tags()) {
        const std::string context = std::string(Name(form)) + ", blob of " + std::to_string(BlobLength(plain)) +
                                    " bytes, tag of " + std::to_string(t.size());
        SCOPED_TRACE(context);
        const std::string once = Stamped(plain, t, form);
        ASSERT_NE("<refused>", once);
        EXPECT_EQ(std::string(Name(form)) + ":" + t, Read(once));
        ExpectStrictAndRight(once, context);
        // Whole files compared as booleans: a difference would print megabytes.
        const std::string older = Stamped(plain, "an-older-tag-of-the-other-form", Other(form));
        if (older != "<refused>") {
          EXPECT_TRUE(once == Stamped(older, t, form)) << "the other form's tag is replaced";
        }
        EXPECT_TRUE(once == Stamped(Stamped(plain, "x", form), t, form)) << "a tag of the same form is replaced";
        EXPECT_TRUE(plain == Stamped(once, "")) << "clearing restores the signed file";
      }
    }
  }
}

std::string TagCertificate(const std::string& t) {
  std::string certificate(tag::TagCertificateSize((uint32_t)t.size()), '?');
  tag::WriteTagCertificate(reinterpret_cast<uint8_t*>(certificate.data()), Bytes(t), (uint32_t)t.size());
  return certificate;
}

TEST(TagStampTest, TheCertificateFormAppendsToTheSetAndRewritesItsFourHeaders) {
  // The stamped file is the signed one built again with one more
  // certificate at the end of its set: every length around it computed
  // here, by the test's own DER writer. A 65,534-byte tag takes each of
  // the four lengths past 65,535 (three length bytes), an empty set grows
  // its header from one length byte to two.
  for (const std::string& t : {std::string("brand=X"), std::string(65534, 'y')}) {
    for (const std::vector<std::string>& certificates :
         {std::vector<std::string>{pe_image::SignerCertificate()}, std::vector<std::string>{}}) {
      SCOPED_TRACE("tag of " + std::to_string(t.size()) + " bytes, " + std::to_string(certificates.size()) +
                   " certificates");
      std::vector<std::string> with_tag = certificates;
      with_tag.push_back(TagCertificate(t));
      const std::string plain = WithChecksum(pe_image::ImageWithCertificates(certificates, 301));
      const std::string expected = WithChecksum(pe_image::ImageWithCertificates(with_tag, 301));
      EXPECT_TRUE(expected == Stamped(plain, t));
      EXPECT_TRUE(plain == Stamped(expected, ""));
    }
  }
}

TEST(TagStampTest, ATagCertificateAnywhereInTheSetIsTakenOut) {
  // Crafted, or written by another tool: the tag certificate first, or
  // between two others. A stamp puts the new one at the end; clearing
  // leaves the other certificates in their order.
  const std::string signer = pe_image::SignerCertificate();
  const std::string other = pe_image::Certificate("", "other");
  const std::string plain = WithChecksum(pe_image::ImageWithCertificates({signer, other}));
  for (const std::vector<std::string>& crafted :
       {std::vector<std::string>{pe_image::TagCertificate("old"), signer, other},
        std::vector<std::string>{signer, pe_image::TagCertificate("old"), other}}) {
    const std::string image = WithChecksum(pe_image::ImageWithCertificates(crafted));
    EXPECT_TRUE(plain == Stamped(image, ""));
    EXPECT_TRUE(WithChecksum(pe_image::ImageWithCertificates({signer, other, TagCertificate("new")})) ==
                Stamped(image, "new"));
    EXPECT_TRUE(Stamped(plain, "new", TagForm::kPadding) == Stamped(image, "new", TagForm::kPadding));
  }
}

// A checksum of 0 stays 0, so that clearing gives back the signed file;
// any other comes out right, a stale one included (it used to be carried
// forward when it looked plausible).
TEST(TagStampTest, KeepsAZeroChecksumAndMakesAnyOtherRight) {
  const std::string certificate_form = pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, 301);
  auto with = [](std::string b, uint32_t checksum) {
    pe_image::Put32(b, kChecksumField, checksum);
    return b;
  };
  struct {
    const char* name;
    std::string image;
    bool zero;
  } cases[] = {
      {"zero", with(certificate_form, 0), true},
      {"zero_odd_table_offset", with(pe_image::ImageWithBlob(pe_image::SignatureBlob(pe_image::CertificateSet({})), 0x201), 0),
       true},
      {"right", WithChecksum(certificate_form), false},
      {"stale_but_plausible", with(certificate_form, Checksum(certificate_form) + 1), false},
      {"stale_by_0xfffe", with(certificate_form, Checksum(certificate_form) - 0xFFFE + 0x10000 - 1), false},
      {"below_the_length", with(certificate_form, 7), false},
      {"odd_table_offset", with(pe_image::ImageWithBlob(pe_image::SignatureBlob(pe_image::CertificateSet({})), 0x201), 9),
       false},
  };
  for (const auto& c : cases) {
    for (TagForm form : {TagForm::kPadding, TagForm::kCertificate}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(form));
      const std::string out = Stamped(c.image, "tag-1", form);
      ASSERT_NE("<refused>", out);
      EXPECT_EQ(c.zero ? 0 : Checksum(out), pe_image::Get32(out, kChecksumField));
      const std::string cleared = Stamped(out, "");
      EXPECT_EQ(c.zero ? 0 : Checksum(cleared), pe_image::Get32(cleared, kChecksumField));
      if (c.zero) {
        EXPECT_TRUE(c.image == cleared) << "cleared to the signed bytes";
      }
    }
  }
}

}  // namespace

namespace {

std::string Patched(std::string b, size_t at, const std::string& bytes) {
  b.replace(at, bytes.size(), bytes);
  return b;
}
std::string With32(std::string b, size_t at, uint32_t v) {
  pe_image::Put32(b, at, v);
  return b;
}

// A signed file whose blob's outer header is 30 83 00 LL LL: a length in
// three bytes where two hold it, which BER allows and DER does not.
std::string WithLongOuterLength(const std::vector<std::string>& certificates) {
  const std::string blob = pe_image::SignatureBlob(pe_image::CertificateSet(certificates), 301);
  const std::string content = blob.substr(4);  // after 30 82 LL LL
  return pe_image::ImageWithBlob(std::string("\x30\x83\x00", 3) + blob.substr(2, 2) + content);
}

// A signed file whose certificate set's header is A0 82 00 LL.
std::string WithLongSetLength() {
  const std::string set = pe_image::CertificateSet({});  // A0 00
  return pe_image::ImageWithBlob(pe_image::SignatureBlob(std::string("\xA0\x82\x00\x00", 4), 301));
}

TEST(TagStampTest, RefusesFilesThatCannotCarryATagOrOneOfItsForms) {
  using tag::SiteRefusal;
  const SiteRefusal kNone = SiteRefusal::kNone;
  const std::string opaque = WithChecksum(pe_image::SignedImage(1203));  // no certificate set inside
  const std::string good = WithChecksum(pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, 301));
  const std::string tagged = Stamped(good, "abc");
  const uint32_t directory = pe_image::kSecurityDirectory;
  const uint32_t blob_end = kTable + 8 + (uint32_t)pe_image::SignatureBlob(
                                                pe_image::CertificateSet({pe_image::SignerCertificate()}), 301).size();
  ASSERT_NE(0u, (blob_end - kTable) % 8) << "the fixture needs padding bytes";
  // The signer size that makes the blob 8n + 5 bytes long.
  size_t signer = 300;
  while (BlobLength(pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, signer)) % 8 != 5) ++signer;
  struct {
    const char* name;
    std::string image;
    SiteRefusal any, certificate, padding;
  } cases[] = {
      {"signed", good, kNone, kNone, kNone},
      {"tagged", tagged, kNone, kNone, kNone},
      {"opaque_blob", opaque, kNone, SiteRefusal::kNoCertificateSet, kNone},
      {"blob_8n_plus_5", pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, signer), kNone, kNone,
       SiteRefusal::kBlobLength8nPlus5},
      // Lengths DER does not write: the readers find no ContentInfo or no
      // certificate set there, and the tools do not rewrite them.
      {"blob_length_not_shortest", WithLongOuterLength({pe_image::SignerCertificate()}), SiteRefusal::kNotDerSequence,
       kNone, kNone},
      {"set_length_not_shortest", WithLongSetLength(), kNone, SiteRefusal::kNoCertificateSet, kNone},
      {"short", good.substr(0, 40), SiteRefusal::kNotPe32, kNone, kNone},
      {"pe32_plus", Patched(good, pe_image::kLfanew + 24, "\x0b\x02"), SiteRefusal::kNotPe32, kNone, kNone},
      {"headers_past_end", With32(good, 60, 0xFFFFFFF0), SiteRefusal::kNotPe32, kNone, kNone},
      {"unsigned", With32(good, directory, 0), SiteRefusal::kUnsigned, kNone, kNone},
      {"table_not_at_end", good + std::string(8, '\0'), SiteRefusal::kTableNotAtEnd, kNone, kNone},
      {"table_over_headers", With32(good, directory, 0x10), SiteRefusal::kTableNotAtEnd, kNone, kNone},
      {"table_size_wraps", With32(good, directory + 4, 0xFFFFFFFF), SiteRefusal::kTableNotAtEnd, kNone, kNone},
      {"two_entries", With32(good, kTable, 16), SiteRefusal::kNotOneEntry, kNone, kNone},
      {"blob_not_a_sequence", Patched(good, kTable + 8, "\x31"), SiteRefusal::kNotDerSequence, kNone, kNone},
      {"blob_indefinite", Patched(good, kTable + 9, "\x80"), SiteRefusal::kNotDerSequence, kNone, kNone},
      {"blob_five_length_bytes", Patched(good, kTable + 9, "\x85"), SiteRefusal::kNotDerSequence, kNone, kNone},
      {"blob_longer_than_entry", Patched(opaque, kTable + 10, std::string("\x10\x00", 2)), SiteRefusal::kEntryShorterThanBlob, kNone, kNone},
      {"blob_one_byte_length", Patched(opaque, kTable + 9, "\x81"), SiteRefusal::kNotDerSequence, kNone, kNone},
      {"padding_not_zero", Patched(good, blob_end, "\x01"), SiteRefusal::kForeignData, kNone, kNone},
      {"eight_zero_bytes_more", [&] {
         std::string b = good + std::string(8, '\0');
         pe_image::Put32(b, directory + 4, (uint32_t)(b.size() - kTable));
         return With32(b, kTable, (uint32_t)(b.size() - kTable));
       }(), SiteRefusal::kForeignData, kNone, kNone},
      {"record_magic_differs", [&] { auto b = pe_image::StampTag(opaque, "abc"); b[kTable + ((1203 + 18) & ~7u)] = 'z'; return b; }(),
       SiteRefusal::kForeignData, kNone, kNone},
      {"both_forms", pe_image::StampTag(tagged, "abc"), SiteRefusal::kBothForms, kNone, kNone},
      {"two_tag_certificates", pe_image::ImageWithCertificates({pe_image::SignerCertificate(),
                                                                pe_image::TagCertificate("a"), pe_image::TagCertificate("b")}),
       SiteRefusal::kSeveralTags, kNone, kNone},
      {"our_extension_twice", pe_image::ImageWithCertificates({pe_image::Certificate(
                                  pe_image::TagExtension("a") + pe_image::TagExtension("b"))}),
       SiteRefusal::kTagOidInSignature, kNone, kNone},
      // A signer's own certificate carrying our OID is never the tag, and
      // never removed: the file is refused whatever the stamp.
      {"signer_leaf_carries_our_oid", pe_image::ImageWithCertificates({pe_image::Certificate(
           pe_image::Extension("\x55\x1D\x0E", pe_image::Der(0x04, std::string(20, '\x11'))) +
           pe_image::TagExtension("brand=X"), "exestub test signer")}),
       SiteRefusal::kTagOidInSignature, kNone, kNone},
      {"signer_leaf_carries_our_oid_beside_a_tag", pe_image::ImageWithCertificates({pe_image::Certificate(
           pe_image::TagExtension("brand=X"), "exestub test signer"), pe_image::TagCertificate("t")}),
       SiteRefusal::kTagOidInSignature, kNone, kNone},
      {"malformed_tag_extension", pe_image::ImageWithCertificates({pe_image::Certificate(pe_image::Der(0x30,
           pe_image::Der(0x06, pe_image::TagOid()) + pe_image::Der(0x04, pe_image::Der(0x0C, "brand=X"))))}),
       SiteRefusal::kTagOidInSignature, kNone, kNone},
      {"malformed_tag_extension_beside_a_record", pe_image::StampTag(pe_image::ImageWithCertificates(
           {pe_image::Certificate(pe_image::Der(0x30, pe_image::Der(0x06, pe_image::TagOid()) +
                                                  pe_image::Der(0x04, pe_image::Der(0x0C, "brand=X"))))}), "abc"),
       SiteRefusal::kTagOidInSignature, kNone, kNone},
      {"our_oid_in_the_signer_infos", [] {  // as a nested signature's certificate would hold it
         std::string blob = pe_image::SignatureBlob(pe_image::CertificateSet({pe_image::SignerCertificate()}));
         return pe_image::ImageWithBlob(blob.replace(blob.size() - 22, 22, pe_image::Der(0x06, pe_image::TagOid())));
       }(), SiteRefusal::kTagOidInSignature, kNone, kNone},
      {"oid_with_one_more_arc_is_not_ours", pe_image::ImageWithCertificates({pe_image::Certificate(
           pe_image::Extension(pe_image::TagOid() + "\x01", pe_image::Der(0x04, "brand=X")), "exestub installer tag")}),
       kNone, kNone, kNone},
      // Where no record can sit (8n + 5), exactly 8 zero bytes after the
      // blob are foreign data: a stamp would drop them.
      {"eight_zeros_where_no_record_can_sit", [&] {
         std::string b = pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, signer) + std::string(1, '\0');
         pe_image::Put32(b, directory + 4, (uint32_t)(b.size() - kTable));
         return With32(b, kTable, (uint32_t)(b.size() - kTable));
       }(), SiteRefusal::kForeignData, kNone, kNone},
      // Past the entry: a record after an unchanged table, a blob whose
      // lengths grew while the table's did not, and a record on the blob's
      // last byte.
      {"record_after_an_unchanged_table", good + std::string("Zact\x00\x03" "abc", 9) + std::string(7, '\0'),
       SiteRefusal::kTableNotAtEnd, kNone, kNone},
      {"record_after_the_entrys_dwlength", [&] {
         std::string b = pe_image::StampTag(opaque, "abc");
         return With32(b, kTable, pe_image::Get32(opaque, kTable));
       }(), SiteRefusal::kNotOneEntry, kNone, kNone},
      {"content_before_the_content_info", pe_image::ImageWithBlob(std::string("\x04\x00", 2) +
           pe_image::SignatureBlob(pe_image::CertificateSet({pe_image::TagCertificate("brand=X")}))),
       SiteRefusal::kNotDerSequence, kNone, kNone},
      {"record_on_the_blobs_last_byte", pe_image::StampTag(
           pe_image::ImageWithCertificates({pe_image::SignerCertificate()}, signer), "abc"),
       SiteRefusal::kForeignData, kNone, kNone},
      {"tag_certificate_in_a_set_not_shortest", WithLongOuterLength({pe_image::TagCertificate("a")}),
       SiteRefusal::kNotDerSequence, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tag::TagSite site;
    const SiteRefusal any = tag::FindTagSite(Bytes(c.image), c.image.size(), &site);
    EXPECT_EQ(c.any, any);
    if (c.any != kNone || any != kNone) continue;
    EXPECT_EQ(c.certificate, tag::StampRefusal(site, TagForm::kCertificate));
    EXPECT_EQ(c.padding, tag::StampRefusal(site, TagForm::kPadding));
    for (TagForm form : {TagForm::kCertificate, TagForm::kPadding}) {
      const bool refused = tag::StampRefusal(site, form) != kNone;
      EXPECT_EQ(refused, Stamped(c.image, "t", form) == "<refused>") << Name(form);
    }
  }
}

TEST(TagStampTest, OneRuleForUsableTags) {
  struct {
    std::string tag;
    tag::TagRefusal expected;
  } cases[] = {
      {"brand=X&lang=en", tag::TagRefusal::kNone},
      {std::string(65534, 't'), tag::TagRefusal::kNone},
      {"", tag::TagRefusal::kEmpty},
      {std::string(65535, 't'), tag::TagRefusal::kTooLong},
      {"a b", tag::TagRefusal::kBlank},
      {"a\"b", tag::TagRefusal::kDoubleQuote},
      {std::string("a\0b", 3), tag::TagRefusal::kZeroByte},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, tag::CheckTagText(Bytes(c.tag), c.tag.size())) << c.tag.size();
  const std::string image = WithChecksum(pe_image::ImageWithCertificates({pe_image::SignerCertificate()}));
  for (TagForm form : {TagForm::kCertificate, TagForm::kPadding})
    EXPECT_EQ("<refused>", Stamped(image, "a b", form)) << "the plan refuses what the rule refuses";
}

}  // namespace
