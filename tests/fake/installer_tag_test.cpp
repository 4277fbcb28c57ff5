/*
 * Tests the installer tag readers on crafted PE images built by pe_image. In the record form, a
 * small record follows the certificate table's signature blob at an offset derived from the blob's
 * two-byte DER length. In the certificate form, a certificate in the signature's certificate set
 * holds the tag in an extension under the tag OID. TagOffsetFromSignature and FindTagRecord are
 * checked on raw buffers. ReadInstallerTagFromFile and ReadInstallerTag are checked through the
 * fake platform's files, handles and heap. The crafted signatures also go through tag::ReadTag,
 * which must agree with the stub.
 */
#include "tag/installer_tag.h"

#include "tag/installer_tag_format.h"
#include "tests/unit/pe_image.h"
#include "tests/fake/test_support.h"

namespace {

// Views a string's bytes as unsigned, as the reader's API takes them; the pointer is valid only
// while the string lives.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The tag as the reader finds it in `image`, or "<none>".
std::string FoundTag(const std::string& image) {
  // On success, FindTagRecord points `tag` into `image` itself, so the text is copied out before
  // returning.
  const uint8_t* tag = nullptr;
  uint32_t length = 0;
  if (!tag::FindTagRecord(Bytes(image), image.size(), &tag, &length)) return "<none>";
  return std::string(reinterpret_cast<const char*>(tag), length);
}

// For each L from 1000 to 1015, which covers every residue mod 8 twice, the offset is L + 18
// rounded down to a multiple of 8. For L = 1000 this is 1018 & ~7 = 1016, four past the blob's end
// at 1012. For L = 1005 it is 1023 & ~7 = 1016, one before 1017: the blob's last byte.
TEST(TagOffsetTest, FollowsTheStoredRuleForEveryLengthModulo8) {
  // Bytes from the blob's end (table + 12 + L) to the record, by L mod 8.
  const int from_blob_end[8] = {4, 3, 2, 1, 0, -1, 6, 5};
  for (uint32_t length = 1000; length < 1016; ++length) {
    // The blob opens as a DER SEQUENCE (0x30) with the two-byte long form (0x82) and a big-endian
    // length.
    const uint8_t blob[4] = {0x30, 0x82, (uint8_t)(length >> 8), (uint8_t)length};
    uint32_t offset = tag::TagOffsetFromSignature(blob);
    EXPECT_EQ((length + 18) & ~7u, offset) << "L=" << length;
    EXPECT_EQ(from_blob_end[length % 8], (int)offset - (int)(length + 12)) << "L=" << length;
  }
}

// 0x81 and 0x83 are the one- and three-byte long forms, and 0x31 starts a SET. Each gives offset
// 0, and the layout cases show such an image yields no tag.
TEST(TagOffsetTest, OnlyATwoByteDerLengthCarriesATag) {
  const uint8_t short_form[4] = {0x30, 0x81, 0x10, 0x00};
  const uint8_t long_form[4] = {0x30, 0x83, 0x10, 0x00};
  const uint8_t not_sequence[4] = {0x31, 0x82, 0x10, 0x00};
  EXPECT_EQ(0u, tag::TagOffsetFromSignature(short_form));
  EXPECT_EQ(0u, tag::TagOffsetFromSignature(long_form));
  EXPECT_EQ(0u, tag::TagOffsetFromSignature(not_sequence));
}

// Stamps "abc" after signatures of 1200 to 1207 bytes, one of each residue mod 8, so only 1205
// gives no tag. A signed image never stamped gives none either.
TEST(FindTagRecordTest, FindsAStampedTagForEveryLengthModulo8) {
  // But for L % 8 == 5, where the record would start on the blob's last
  // byte: only a record after the blob is read.
  for (uint16_t length = 1200; length < 1208; ++length)
    EXPECT_EQ(length % 8 == 5 ? "<none>" : "abc", FoundTag(pe_image::StampTag(pe_image::SignedImage(length), "abc")))
        << "L=" << length;
  EXPECT_EQ("<none>", FoundTag(pe_image::SignedImage(1200))) << "signed, not tagged";
}

struct LayoutCase {
  const char* name;
  std::string image;
};

// The base of every layout case: a 1204-byte signature with "tag-1" stamped after it.
std::string Tagged() { return pe_image::StampTag(pe_image::SignedImage(1204), "tag-1"); }
// Overwrites bytes in place from `at`, keeping the image's length.
std::string Patched(std::string image, size_t at, const std::string& bytes) {
  image.replace(at, bytes.size(), bytes);
  return image;
}
std::string With32(std::string image, size_t at, uint32_t value) {
  pe_image::Put32(image, at, value);
  return image;
}
// The fixture images' certificate table offset, as the cases assume. The blob starts at kTable +
// 8, so its long-form byte sits at kTable + 9 and its length at kTable + 10 and 11.
const size_t kTable = 0x200;
// For L = 1204: 1204 + 18 = 1222, rounded down to 1216 after the table. The length field starts
// four bytes into the record and the tag six, as the cut cases use.
const size_t kRecord = kTable + ((1204 + 18) & ~7u);

class TagLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Each image is exactly as long as its bytes, so a read past the end is a
// read outside the buffer (and caught by the sanitizers where they run).
TEST_P(TagLayoutTest, GivesNoTag) {
  const std::string& image = GetParam().image;
  std::vector<uint8_t> exact(image.begin(), image.end());
  const uint8_t* tag = nullptr;
  uint32_t length = 0;
  EXPECT_FALSE(tag::FindTagRecord(exact.data(), exact.size(), &tag, &length));
}

// Each row breaks one step of the walk from the DOS header to the tag. table_past_end puts the
// table at 0xFFFFFFF8, where adding the entry's 8 header bytes wraps to 0 in 32 bits.
// nt_headers_past_end sets e_lfanew, at offset 60, far past the end. The cuts end inside the
// length field (kRecord + 5) or after four of the five tag bytes (kRecord + 10).
// length_claims_more makes the stored length exceed the bytes left.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TagLayoutTest,
    ::testing::Values(
        LayoutCase{"no_mz", Patched(Tagged(), 0, "ZM")},
        LayoutCase{"nt_signature_differs", Patched(Tagged(), pe_image::kLfanew, std::string("PE\0\1", 4))},
        LayoutCase{"no_certificate_table", With32(Tagged(), pe_image::kSecurityDirectory, 0)},
        LayoutCase{"blob_short_form", Patched(Tagged(), kTable + 9, "\x81")},
        LayoutCase{"blob_long_form", Patched(Tagged(), kTable + 9, "\x83")},
        LayoutCase{"magic_case_differs", Patched(Tagged(), kRecord, "zact")},
        LayoutCase{"too_short_for_dos_header", Tagged().substr(0, 50)},
        LayoutCase{"nt_headers_past_end", With32(Tagged(), 60, 0x7FFFFFF0)},
        LayoutCase{"nt_headers_cut_short", Tagged().substr(0, pe_image::kSecurityDirectory + 2)},
        LayoutCase{"table_past_end", With32(Tagged(), pe_image::kSecurityDirectory, 0xFFFFFFF8)},
        LayoutCase{"table_cut_before_blob", Tagged().substr(0, kTable + 10)},
        LayoutCase{"record_past_end", Tagged().substr(0, kRecord + 5)},
        LayoutCase{"tag_past_end", Tagged().substr(0, kRecord + 6 + 4)},
        LayoutCase{"length_claims_more", Patched(Tagged(), kRecord + 4, std::string("\x01\x00", 2))}),
    [](const auto& info) { return std::string(info.param.name); });

// Stores each image as the fake file at kPath and reads it through the stub's file-level reader,
// so the fake's handle and heap bookkeeping covers the whole read.
class InstallerTagTest : public FakeTest {
 protected:
  const char16_t* Put(const std::string& bytes) {
    fake::AddFile(kPath, bytes);
    return kPath;
  }
  // What the stub would pass on, or "<null>".
  std::string Read(const std::string& image) {
    // The result is a heap string the caller owns, or null. It is copied before
    // ReleaseInstallerTag, which runs on null as well.
    char* tag = ReadInstallerTagFromFile(W(Put(image)));
    std::string result = tag == nullptr ? "<null>" : std::string(tag);
    ReleaseInstallerTag(tag);
    return result;
  }
  static constexpr const char16_t* kPath = u"C:\\Downloads\\exestub.exe";
};

// The tag goes onto a command line, so a blank or a double quote before the first zero byte
// rejects it. Tabs, backslashes and bytes above 0x7F pass, and an empty tag comes back as "". Text
// stops at the first zero byte, so "ok\0..." gives "ok", while " \0x" is rejected for its leading
// blank.
TEST_F(InstallerTagTest, ValidatesTheTagForCommandLines) {
  const std::string signed_image = pe_image::SignedImage(1203);
  struct {
    std::string tag;
    std::string expected;
  } cases[] = {
      {"brand=ABCD&lang=en", "brand=ABCD&lang=en"},
      {"", ""},
      {"a b", "<null>"},
      {"a\"b", "<null>"},
      {"tab\there\\back\x80\xff", "tab\there\\back\x80\xff"},
      {std::string("ok\0 after zero", 14), "ok"},
      {std::string(" \0x", 3), "<null>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Read(pe_image::StampTag(signed_image, c.tag))) << c.tag;
  // A signed image that was never stamped has no tag at all.
  EXPECT_EQ("<null>", Read(signed_image));
  ExpectNothingHeld();
}

// A stamped tag of 65534 bytes comes back whole, while one more byte gives null. The certificate
// form keeps the same limit below.
TEST_F(InstallerTagTest, LongestTagIs65534Bytes) {
  const std::string signed_image = pe_image::SignedImage(1203);
  EXPECT_EQ(std::string(65534, 't'), Read(pe_image::StampTag(signed_image, std::string(65534, 't'))));
  EXPECT_EQ("<null>", Read(pe_image::StampTag(signed_image, std::string(65535, 't'))));
  ExpectNothingHeld();
}

// ReadInstallerTag works as query, then copy. With a null buffer it sets count to the length plus
// the terminator: 5 for "abcd".
TEST_F(InstallerTagTest, QueryThenCopy) {
  MappedFile file;
  ASSERT_TRUE(file.Open(W(Put(pe_image::StampTag(pe_image::SignedImage(1203), "abcd")))));
  int32_t count = 0;
  ASSERT_TRUE(ReadInstallerTag(file, nullptr, &count));
  EXPECT_EQ(5, count);

  char buffer[8] = "xxxxxxx";
  // A count below 5, or a negative one, fails without writing anything.
  count = 4;
  EXPECT_FALSE(ReadInstallerTag(file, buffer, &count));
  EXPECT_STREQ("xxxxxxx", buffer) << "too small: nothing written";
  count = -1;
  EXPECT_FALSE(ReadInstallerTag(file, buffer, &count));
  count = 8;
  // A large enough count gets the tag and one zero byte; the rest of the buffer and the count
  // itself stay as they were.
  ASSERT_TRUE(ReadInstallerTag(file, buffer, &count));
  EXPECT_EQ(std::string("abcd\0xx", 7), std::string(buffer, 7));
  EXPECT_EQ(8, count) << "the count is left as it was";

  // A null count pointer fails, and so does a MappedFile that was never opened.
  EXPECT_FALSE(ReadInstallerTag(file, buffer, nullptr));
  MappedFile closed;
  count = 8;
  EXPECT_FALSE(ReadInstallerTag(closed, buffer, &count));
}

// --- The certificate form: crafted signatures -------------------------------------

using pe_image::Der;

// A signed image whose certificate set's content is `certificates` as bytes,
// whatever they hold; `set_header` stands in for the set's own header.
std::string WithSetContent(const std::string& certificates, const std::string& set_header = "") {
  // 0xA0 is the certificate set's context tag [0]. A given set_header is used as is, so cases can
  // write lengths that Der would never produce.
  const std::string set = set_header.empty() ? Der(0xA0, certificates) : set_header + certificates;
  return pe_image::ImageWithBlob(pe_image::SignatureBlob(set));
}

// An extension under our OID whose extnValue is `value`, as bytes.
std::string RawTagExtension(const std::string& value) { return Der(0x30, Der(0x06, pe_image::TagOid()) + value); }

// A certificate whose first length byte after 30 82 is raised by `more`, so
// that it runs past whatever holds it.
std::string Lengthened(std::string certificate, int more) {
  // Byte 3 is the low byte of the length after 30 82 and byte 2. Raising it claims `more` bytes
  // that the certificate does not have.
  certificate[3] = (char)((uint8_t)certificate[3] + more);
  return certificate;
}

struct CraftedCase {
  const char* name;
  std::string image;
  std::string expected;  // what the stub passes on, or "<null>"
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

// Reuses InstallerTagTest's fake file, so each crafted image goes through the stub's reader as
// well as the tools' reader.
class CraftedSignatureTest : public InstallerTagTest, public ::testing::WithParamInterface<CraftedCase> {};

// Each image is exactly as long as its bytes, so that a read past the end is
// a read outside the buffer (and caught by the sanitizers where they run);
// the stub's reader and every reader of the tools (tag::ReadTag) agree.
TEST_P(CraftedSignatureTest, GivesTheTagOrNone) {
  const CraftedCase& c = GetParam();
  EXPECT_EQ(c.expected, Read(c.image));
  ExpectNothingHeld();
  // The tools' reader gets a buffer of exactly the image's size. Only TagRead::kUsable counts as a
  // tag; any other result compares as "<null>".
  std::vector<uint8_t> exact(c.image.begin(), c.image.end());
  tag::StoredTag found;
  const tag::TagRead read = tag::ReadTag(exact.data(), exact.size(), &found);
  EXPECT_EQ(c.expected == "<null>" ? std::string("<null>") : c.expected,
            read == tag::TagRead::kUsable ? std::string(reinterpret_cast<const char*>(found.bytes), found.length)
                                          : std::string("<null>"));
}

// The signer's certificate, built once and placed in many sets.
const std::string kSigner = pe_image::SignerCertificate();

// A certificate with our name as subject and issuer and these extensions:
// a tag certificate but for what the extensions change.
std::string Ours(const std::string& extensions) { return pe_image::Certificate(extensions, "exestub installer tag"); }

// `image` with the entry's dwLength and data directory 4's Size set.
std::string WithSizes(std::string image, uint32_t entry_length, uint32_t table_size) {
  // The table's file offset is the security directory's first field. dwLength is the entry's first
  // field, and the directory's Size is the 32 bits after the offset field.
  const uint32_t table = pe_image::Get32(image, pe_image::kSecurityDirectory);
  pe_image::Put32(image, table, entry_length);
  pe_image::Put32(image, pe_image::kSecurityDirectory + 4, table_size);
  return image;
}
// The certificate entry's dwLength, found through the security directory.
uint32_t EntryLength(const std::string& image) {
  return pe_image::Get32(image, pe_image::Get32(image, pe_image::kSecurityDirectory));
}

// A signed image whose signature blob is 8n + 5 bytes long.
std::string WithBlob8nPlus5() {
  // Tries signer sizes from 300 upward, reading each blob's big-endian length at table + 10, until
  // the length mod 8 is 5. That puts the record offset on the blob's last byte.
  for (size_t signer = 300;; ++signer) {
    std::string image = pe_image::ImageWithCertificates({kSigner}, signer);
    const uint32_t table = pe_image::Get32(image, pe_image::kSecurityDirectory);
    if ((((uint8_t)image[table + 10] << 8) | (uint8_t)image[table + 11]) % 8 == 5) return image;
  }
}

// A tag is read only where one certificate, not the signer's, carries the OID once, as the
// extension's first element with no critical flag and nothing after the value. The value must be
// an OCTET STRING holding an OCTET STRING. Every DER length must be definite, minimal and inside
// its parent, and the text must pass the record form's checks. When both forms are present, the
// certificate form wins.
INSTANTIATE_TEST_SUITE_P(
    Signatures, CraftedSignatureTest,
    ::testing::Values(
        // What the others break.
        CraftedCase{"tag_certificate_last", pe_image::ImageWithCertificates({kSigner, pe_image::TagCertificate("brand=X")}),
                    "brand=X"},
        CraftedCase{"tag_certificate_first", pe_image::ImageWithCertificates({pe_image::TagCertificate("brand=X"), kSigner}),
                    "brand=X"},
        // Shaped as ours but for one thing: not read (the tag certificate is
        // exactly what the tools write for its tag).
        CraftedCase{"critical_flag_set", pe_image::ImageWithCertificates({Ours(RawTagExtension(
                        Der(0x01, "\xFF") + Der(0x04, Der(0x04, "brand=X"))))}), "<null>"},
        CraftedCase{"oid_not_first", pe_image::ImageWithCertificates({Ours(Der(0x30, Der(0x05, "") +
                        Der(0x06, pe_image::TagOid()) + Der(0x04, Der(0x04, "brand=X"))))}), "<null>"},
        CraftedCase{"more_after_the_value", pe_image::ImageWithCertificates({Ours(RawTagExtension(
                        Der(0x04, Der(0x04, "brand=X")) + Der(0x05, "")))}), "<null>"},
        CraftedCase{"oid_with_one_more_arc", pe_image::ImageWithCertificates({Ours(pe_image::Extension(
                        pe_image::TagOid() + "\x01", Der(0x04, "brand=X")))}), "<null>"},
        CraftedCase{"attribute_certificate_choice", [] {
                      // 0xA2 turns the tag certificate into the CMS CertificateChoices [2]
                      // alternative, an attribute certificate, so it is not read even though its
                      // content is unchanged.
                      std::string c = pe_image::TagCertificate("brand=X");
                      c[0] = (char)0xA2;
                      return pe_image::ImageWithCertificates({kSigner, c});
                    }(), "<null>"},
        // A signer's certificate carrying our OID is the signer's, never the tag.
        CraftedCase{"signer_leaf_carries_our_oid", pe_image::ImageWithCertificates({pe_image::Certificate(
                        pe_image::Extension("\x55\x1D\x0E", Der(0x04, std::string(20, '\x11'))) +
                        pe_image::TagExtension("brand=X"), "exestub test signer")}), "<null>"},
        CraftedCase{"signer_leaf_carries_our_oid_beside_the_tag", pe_image::ImageWithCertificates({pe_image::Certificate(
                        pe_image::TagExtension("leaf"), "exestub test signer"), pe_image::TagCertificate("brand=X")}),
                    "brand=X"},
        // Only inside the certificate entry, T + 8 to T + min(dwLength, table size).
        CraftedCase{"blob_grew_and_the_table_did_not", [] {
                      // Both sizes stay at the untagged entry's length while the set now also
                      // holds the tag certificate, which thus lies past the entry's end.
                      const std::string plain = pe_image::ImageWithCertificates({kSigner});
                      const uint32_t length = EntryLength(plain);
                      return WithSizes(pe_image::ImageWithCertificates({kSigner, pe_image::TagCertificate("brand=X")}),
                                       length, length);
                    }(), "<null>"},
        CraftedCase{"blob_past_dwlength", [] {
                      // Only dwLength keeps the untagged length; the directory Size covers the tag
                      // certificate.
                      const std::string plain = pe_image::ImageWithCertificates({kSigner});
                      const std::string tagged = pe_image::ImageWithCertificates({kSigner, pe_image::TagCertificate("brand=X")});
                      return WithSizes(tagged, EntryLength(plain), EntryLength(tagged));
                    }(), "<null>"},
        CraftedCase{"blob_past_the_tables_size", [] {
                      // The reverse: dwLength covers the tag certificate, and the directory Size
                      // does not.
                      const std::string plain = pe_image::ImageWithCertificates({kSigner});
                      const std::string tagged = pe_image::ImageWithCertificates({kSigner, pe_image::TagCertificate("brand=X")});
                      return WithSizes(tagged, EntryLength(tagged), EntryLength(plain));
                    }(), "<null>"},
        CraftedCase{"content_before_the_content_info", pe_image::ImageWithBlob(std::string("\x04\x00", 2) +
                        pe_image::SignatureBlob(pe_image::CertificateSet({kSigner, pe_image::TagCertificate("brand=X")}))),
                    "<null>"},
        CraftedCase{"record_after_an_unchanged_table", [] {
                      // The record is stamped after the blob, but both sizes still end where the
                      // untagged entry ended, which leaves the record outside.
                      const std::string plain = pe_image::ImageWithCertificates({kSigner});
                      return WithSizes(pe_image::StampTag(plain, "brand=X"), EntryLength(plain), EntryLength(plain));
                    }(), "<null>"},
        CraftedCase{"record_past_dwlength", [] {
                      // dwLength ends 8 bytes short of the stamped entry, and the directory Size
                      // does not.
                      const std::string plain = pe_image::ImageWithCertificates({kSigner});
                      const std::string stamped = pe_image::StampTag(plain, "brand=X");
                      return WithSizes(stamped, EntryLength(stamped) - 8, EntryLength(stamped));
                    }(), "<null>"},
        CraftedCase{"record_past_the_tables_size", [] {
                      // The directory Size ends 8 bytes short, and dwLength does not.
                      const std::string plain = pe_image::ImageWithCertificates({kSigner});
                      const std::string stamped = pe_image::StampTag(plain, "brand=X");
                      return WithSizes(stamped, EntryLength(stamped), EntryLength(stamped) - 8);
                    }(), "<null>"},
        CraftedCase{"record_inside_a_longer_table", [] {
                      // Eight zero bytes are appended and the Size raised by 8, with dwLength
                      // unchanged. The record still ends within both, so it is read.
                      const std::string stamped = pe_image::StampTag(pe_image::ImageWithCertificates({kSigner}), "brand=X");
                      return WithSizes(stamped + std::string(8, '\0'), EntryLength(stamped), EntryLength(stamped) + 8);
                    }(), "brand=X"},
        CraftedCase{"record_on_the_blobs_last_byte", pe_image::StampTag(WithBlob8nPlus5(), "brand=X"), "<null>"},
        CraftedCase{"bytes_before_the_record", [] {
                      // L = 1203: one byte between the blob and the record.
                      std::string b = pe_image::StampTag(pe_image::SignedImage(1203), "brand=X");
                      // 1203 + 18 = 1221 rounds down to 1216, while the blob ends at 1215 past the
                      // table. The byte between must be zero, and a 1 there leaves the record
                      // unread.
                      b[kTable + 12 + 1203] = 1;
                      return b;
                    }(), "<null>"},
        CraftedCase{"record_of_65535_bytes_short_text_then_zeros", pe_image::StampTag(pe_image::SignedImage(1203),
                        "ab" + std::string(65533, '\0')), "<null>"},
        CraftedCase{"certificate_form_read_first", pe_image::StampTag(
                        pe_image::ImageWithCertificates({kSigner, pe_image::TagCertificate("in-signature")}), "behind"),
                    "in-signature"},
        // A length that runs past its parent.
        CraftedCase{"tag_certificate_past_the_set",
                    WithSetContent(kSigner + Lengthened(pe_image::TagCertificate("brand=X"), 9)), "<null>"},
        CraftedCase{"value_past_its_extension", pe_image::ImageWithCertificates({Ours(
                        RawTagExtension(std::string("\x04\x7F", 2) + Der(0x04, "brand=X")))}), "<null>"},
        CraftedCase{"set_past_signed_data", WithSetContent(pe_image::TagCertificate("brand=X"),
                                                          std::string("\xA0\x83\x01\x00\x00", 5)), "<null>"},
        CraftedCase{"set_one_byte_short", [] {
                      // Keeps the 0xA0 tag and the two-byte long form, but lowers the low length
                      // byte so the set claims one byte less than its certificates hold.
                      const std::string certificates = kSigner + pe_image::TagCertificate("brand=X");
                      std::string header = Der(0xA0, certificates).substr(0, 4);  // A0 82 HH LL
                      header[3] = (char)((uint8_t)header[3] - 1);
                      return WithSetContent(certificates, header);
                    }(), "<null>"},
        CraftedCase{"set_length_0xffffffff", WithSetContent(pe_image::TagCertificate("brand=X"),
                                                            std::string("\xA0\x84\xFF\xFF\xFF\xFF", 6)), "<null>"},
        // Lengths DER does not allow.
        CraftedCase{"indefinite_set_length", WithSetContent(pe_image::TagCertificate("brand=X") + std::string(2, '\0'),
                                                            std::string("\xA0\x80", 2)), "<null>"},
        CraftedCase{"five_length_bytes", [] {
                      // 0x85 announces five length bytes. The certificate's size goes big-endian
                      // into the last two and the rest are zero: the right value, in a form DER
                      // does not allow.
                      const std::string certificate = pe_image::TagCertificate("brand=X");
                      std::string header("\xA0\x85\x00\x00\x00\x00\x00", 7);
                      header[6] = (char)certificate.size();
                      header[5] = (char)(certificate.size() >> 8);
                      return WithSetContent(certificate, header);
                    }(), "<null>"},
        // No tag certificate, or more than one.
        CraftedCase{"empty_set", pe_image::ImageWithCertificates({}), "<null>"},
        CraftedCase{"signer_only", pe_image::ImageWithCertificates({kSigner}), "<null>"},
        CraftedCase{"two_tag_certificates", pe_image::ImageWithCertificates(
                        {pe_image::TagCertificate("one"), pe_image::TagCertificate("two")}), "<null>"},
        CraftedCase{"our_oid_twice_in_one_certificate", pe_image::ImageWithCertificates({Ours(
                        pe_image::TagExtension("one") + pe_image::TagExtension("two"))}), "<null>"},
        CraftedCase{"oid_one_byte_short", pe_image::ImageWithCertificates({Ours(pe_image::Extension(
                        pe_image::TagOid().substr(0, 19), Der(0x04, "brand=X")))}), "<null>"},
        // A value that is not an OCTET STRING holding one.
        CraftedCase{"value_a_utf8_string", pe_image::ImageWithCertificates({Ours(
                        RawTagExtension(Der(0x0C, Der(0x04, "brand=X"))))}), "<null>"},
        CraftedCase{"value_holds_a_utf8_string", pe_image::ImageWithCertificates({Ours(
                        RawTagExtension(Der(0x04, Der(0x0C, "brand=X"))))}), "<null>"},
        // Cut short: the file ends inside the tag certificate.
        CraftedCase{"tag_certificate_cut_short", [] {
                      // Cuts the file three bytes into the tag text, so it ends inside the tag
                      // certificate.
                      const std::string image = pe_image::ImageWithCertificates({kSigner, pe_image::TagCertificate("brand=X")});
                      return image.substr(0, image.find("brand=X") + 3);
                    }(), "<null>"},
        // The one reading rule, whatever the form.
        CraftedCase{"tag_with_a_blank", pe_image::ImageWithCertificates({pe_image::TagCertificate("a b")}), "<null>"},
        CraftedCase{"tag_of_65535_bytes", pe_image::ImageWithCertificates({pe_image::TagCertificate(std::string(65535, 't'))}),
                    "<null>"},
        CraftedCase{"tag_of_65535_bytes_short_text_then_zeros", pe_image::ImageWithCertificates(
                        {pe_image::TagCertificate("ab" + std::string(65533, '\0'))}), "<null>"},
        CraftedCase{"tag_of_65534_bytes", pe_image::ImageWithCertificates({pe_image::TagCertificate(std::string(65534, 't'))}),
                    std::string(65534, 't')},
        CraftedCase{"tag_cut_at_zero_byte", pe_image::ImageWithCertificates({pe_image::TagCertificate(std::string("ok\0 x", 5))}),
                    "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every failed read returns null and leaves nothing open or allocated: a null path, a missing
// file, a failed HeapAlloc and a failed MapViewOfFile. A successful read holds one heap block, the
// returned string, and no open handle until ReleaseInstallerTag.
TEST_F(InstallerTagTest, EveryFailureGivesNoTagAndHoldsNothing) {
  EXPECT_EQ(nullptr, ReadInstallerTagFromFile(nullptr));
  EXPECT_EQ(nullptr, ReadInstallerTagFromFile(W(u"C:\\missing.exe")));
  const char16_t* path = Put(pe_image::StampTag(pe_image::SignedImage(1203), "abc"));
  fake::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(nullptr, ReadInstallerTagFromFile(W(path)));
  fake::FailCall("MapViewOfFile", 2, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(nullptr, ReadInstallerTagFromFile(W(path)));
  ExpectNothingHeld();
  char* tag = ReadInstallerTagFromFile(W(path));
  ASSERT_NE(nullptr, tag);
  EXPECT_EQ(1, fake::HeapBlocks()) << "the caller owns the string";
  EXPECT_EQ(0, fake::OpenHandles()) << "the file is closed already";
  ReleaseInstallerTag(tag);
  ExpectNothingHeld();
}

}  // namespace
