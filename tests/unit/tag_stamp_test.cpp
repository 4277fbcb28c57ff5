#include "tag/tag_stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/pe_image.h"

namespace {

const uint32_t kChecksumField = pe_image::kLfanew + 24 + 64;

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

// The file `image` becomes when `tag` is stamped (empty: cleared), joined
// from the plan's pieces; "<refused>" when the file or tag is refused.
std::string Stamped(const std::string& image, const std::string& tag) {
  tag::TagSite site;
  if (tag::FindTagSite(Bytes(image), image.size(), &site) != tag::SiteRefusal::kNone) return "<refused>";
  std::string tail(tag::TagTailSize(site, tag.size()), '?');
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(site, Bytes(tag), tag.size(), reinterpret_cast<uint8_t*>(tail.data()), &stamp))
    return "<refused>";
  tag::StampPiece pieces[tag::kStampPieces];
  tag::StampPieces(Bytes(image), stamp, pieces);
  std::string out;
  for (const tag::StampPiece& p : pieces) out.append(reinterpret_cast<const char*>(p.bytes), p.size);
  EXPECT_EQ(stamp.size, out.size());
  return out;
}

TEST(TagStampTest, StampsReplacesAndClearsForEveryUsableBlobLength) {
  const std::string tags[] = {"a", "brand=PEMBLO&lang=en", "12345678", std::string(65534, 'x'), "\x01\x80\xff\\"};
  for (uint16_t length = 1200; length < 1208; ++length) {
    if (length % 8 == 5) continue;
    const std::string plain = WithChecksum(pe_image::SignedImage(length));
    for (const std::string& t : tags) {
      const std::string expected = WithChecksum(pe_image::StampTag(plain, t));
      const std::string once = Stamped(plain, t);
      EXPECT_EQ(expected, once) << "L=" << length << " tag of " << t.size() << " bytes";
      EXPECT_EQ(expected, Stamped(Stamped(plain, "an-older-and-longer-tag-than-most"), t)) << "L=" << length;
      EXPECT_EQ(plain, Stamped(once, "")) << "clearing restores the signed file, L=" << length;
    }
  }
}

TEST(TagStampTest, ComputesTheChecksumWhenTheStoredOneCannotBeRight) {
  struct {
    const char* name;
    std::string image;
  } cases[] = {
      {"zero", pe_image::SignedImage(1203)},
      {"below_the_length", [] { auto b = pe_image::SignedImage(1203); pe_image::Put32(b, kChecksumField, 7); return b; }()},
      {"odd_table_offset", pe_image::SignedImage(1203, 0x201)},
  };
  for (const auto& c : cases) {
    std::string out = Stamped(c.image, "tag-1");
    ASSERT_NE("<refused>", out) << c.name;
    EXPECT_EQ(Checksum(out), pe_image::Get32(out, kChecksumField)) << c.name;
  }
}

TEST(TagStampTest, RefusesFilesThatCannotCarryATag) {
  const std::string good = WithChecksum(pe_image::SignedImage(1203));
  const uint32_t table = 0x200, directory = pe_image::kSecurityDirectory;
  auto with32 = [&](uint32_t at, uint32_t v) { std::string b = good; pe_image::Put32(b, at, v); return b; };
  auto patched = [&](uint32_t at, const std::string& bytes) { std::string b = good; b.replace(at, bytes.size(), bytes); return b; };
  struct {
    const char* name;
    std::string image;
    tag::SiteRefusal expected;
  } cases[] = {
      {"signed", good, tag::SiteRefusal::kNone},
      {"short", good.substr(0, 40), tag::SiteRefusal::kNotPe32},
      {"pe32_plus", patched(pe_image::kLfanew + 24, "\x0b\x02"), tag::SiteRefusal::kNotPe32},
      {"headers_past_end", with32(60, 0xFFFFFFF0), tag::SiteRefusal::kNotPe32},
      {"unsigned", with32(directory, 0), tag::SiteRefusal::kUnsigned},
      {"table_not_at_end", good + std::string(8, '\0'), tag::SiteRefusal::kTableNotAtEnd},
      {"table_over_headers", with32(directory, 0x10), tag::SiteRefusal::kTableNotAtEnd},
      {"table_size_wraps", with32(directory + 4, 0xFFFFFFFF), tag::SiteRefusal::kTableNotAtEnd},
      {"two_entries", with32(table, 16), tag::SiteRefusal::kNotOneEntry},
      {"blob_short_form", patched(table + 9, "\x81"), tag::SiteRefusal::kNotDerSequence},
      {"blob_8n_plus_5", WithChecksum(pe_image::SignedImage(1205)), tag::SiteRefusal::kBlobLength8nPlus5},
      {"blob_longer_than_entry", patched(table + 10, "\x10\x00"), tag::SiteRefusal::kEntryShorterThanBlob},
      {"foreign_data", [&] { auto b = pe_image::StampTag(good, "abc"); b[table + ((1203 + 18) & ~7u)] = 'z'; return b; }(),
       tag::SiteRefusal::kForeignData},
  };
  for (const auto& c : cases) {
    tag::TagSite site;
    EXPECT_EQ(c.expected, tag::FindTagSite(Bytes(c.image), c.image.size(), &site)) << c.name;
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
  const std::string image = WithChecksum(pe_image::SignedImage(1203));
  EXPECT_EQ("<refused>", Stamped(image, "a b")) << "the plan refuses what the rule refuses";
}

}  // namespace
