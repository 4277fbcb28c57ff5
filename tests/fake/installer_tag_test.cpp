#include "tag/installer_tag.h"

#include "tag/installer_tag_format.h"
#include "tests/unit/pe_image.h"
#include "tests/fake/test_support.h"

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The tag as the reader finds it in `image`, or "<none>".
std::string FoundTag(const std::string& image) {
  const uint8_t* tag = nullptr;
  uint32_t length = 0;
  if (!tag::FindTagRecord(Bytes(image), image.size(), &tag, &length)) return "<none>";
  return std::string(reinterpret_cast<const char*>(tag), length);
}

TEST(TagOffsetTest, FollowsTheStoredRuleForEveryLengthModulo8) {
  // Bytes from the blob's end (table + 12 + L) to the record, by L mod 8.
  const int from_blob_end[8] = {4, 3, 2, 1, 0, -1, 6, 5};
  for (uint32_t length = 1000; length < 1016; ++length) {
    const uint8_t blob[4] = {0x30, 0x82, (uint8_t)(length >> 8), (uint8_t)length};
    uint32_t offset = tag::TagOffsetFromSignature(blob);
    EXPECT_EQ((length + 18) & ~7u, offset) << "L=" << length;
    EXPECT_EQ(from_blob_end[length % 8], (int)offset - (int)(length + 12)) << "L=" << length;
  }
}

TEST(TagOffsetTest, OnlyATwoByteDerLengthCarriesATag) {
  const uint8_t short_form[4] = {0x30, 0x81, 0x10, 0x00};
  const uint8_t long_form[4] = {0x30, 0x83, 0x10, 0x00};
  const uint8_t not_sequence[4] = {0x31, 0x82, 0x10, 0x00};
  EXPECT_EQ(0u, tag::TagOffsetFromSignature(short_form));
  EXPECT_EQ(0u, tag::TagOffsetFromSignature(long_form));
  EXPECT_EQ(0u, tag::TagOffsetFromSignature(not_sequence));
}

TEST(FindTagRecordTest, FindsAStampedTagForEveryLengthModulo8) {
  for (uint16_t length = 1200; length < 1208; ++length)
    EXPECT_EQ("abc", FoundTag(pe_image::StampTag(pe_image::SignedImage(length), "abc"))) << "L=" << length;
  EXPECT_EQ("<none>", FoundTag(pe_image::SignedImage(1200))) << "signed, not tagged";
}

struct LayoutCase {
  const char* name;
  std::string image;
};

std::string Tagged() { return pe_image::StampTag(pe_image::SignedImage(1204), "tag-1"); }
std::string Patched(std::string image, size_t at, const std::string& bytes) {
  image.replace(at, bytes.size(), bytes);
  return image;
}
std::string With32(std::string image, size_t at, uint32_t value) {
  pe_image::Put32(image, at, value);
  return image;
}
const size_t kTable = 0x200;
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
        LayoutCase{"length_claims_more", Patched(Tagged(), kRecord + 4, "\x01\x00")}),
    [](const auto& info) { return std::string(info.param.name); });

class InstallerTagTest : public FakeTest {
 protected:
  const char16_t* Put(const std::string& bytes) {
    fake::AddFile(kPath, bytes);
    return kPath;
  }
  // What the stub would pass on, or "<null>".
  std::string Read(const std::string& image) {
    char* tag = ReadInstallerTagFromFile(W(Put(image)));
    std::string result = tag == nullptr ? "<null>" : std::string(tag);
    ReleaseInstallerTag(tag);
    return result;
  }
  static constexpr const char16_t* kPath = u"C:\\Downloads\\exestub.exe";
};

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
  EXPECT_EQ("<null>", Read(signed_image));
  ExpectNothingHeld();
}

TEST_F(InstallerTagTest, LongestTagIs65534Bytes) {
  const std::string signed_image = pe_image::SignedImage(1203);
  EXPECT_EQ(std::string(65534, 't'), Read(pe_image::StampTag(signed_image, std::string(65534, 't'))));
  EXPECT_EQ("<null>", Read(pe_image::StampTag(signed_image, std::string(65535, 't'))));
  ExpectNothingHeld();
}

TEST_F(InstallerTagTest, QueryThenCopy) {
  MappedFile file;
  ASSERT_TRUE(file.Open(W(Put(pe_image::StampTag(pe_image::SignedImage(1203), "abcd")))));
  int32_t count = 0;
  ASSERT_TRUE(ReadInstallerTag(file, nullptr, &count));
  EXPECT_EQ(5, count);

  char buffer[8] = "xxxxxxx";
  count = 4;
  EXPECT_FALSE(ReadInstallerTag(file, buffer, &count));
  EXPECT_STREQ("xxxxxxx", buffer) << "too small: nothing written";
  count = -1;
  EXPECT_FALSE(ReadInstallerTag(file, buffer, &count));
  count = 8;
  ASSERT_TRUE(ReadInstallerTag(file, buffer, &count));
  EXPECT_EQ(std::string("abcd\0xx", 7), std::string(buffer, 7));
  EXPECT_EQ(8, count) << "the count is left as it was";

  EXPECT_FALSE(ReadInstallerTag(file, buffer, nullptr));
  MappedFile closed;
  count = 8;
  EXPECT_FALSE(ReadInstallerTag(closed, buffer, &count));
}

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
