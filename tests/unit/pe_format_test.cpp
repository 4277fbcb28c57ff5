/*
 * Tests the PE layer's header checks and its running checksum against bytes built here. Image()
 * makes a valid two-section PE32 image. Each LayoutCase edits one field, and CheckImage must
 * return the expected ImageRefusal. Only when that is kNone does CheckLayout run, on the Headers
 * that CheckImage filled, and it must return the expected LayoutRefusal. The checksum tests feed
 * RunningChecksum in pieces or with a run of zeros and compare its result with PlainChecksum, a
 * reference that goes one word at a time.
 */
#include "pe/pe_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A two-section PE32 image of 0x600 bytes, written from the format's
// documented offsets (not the layer's constants): headers in 0x200 bytes,
// .a at 0x200 (RVA 0x1000), .b at 0x400 (RVA 0x2000).
constexpr size_t kNt = 0x40, kOptional = kNt + 24, kSections = kOptional + 224;

// Little-endian, low byte first, as every PE field is stored.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = (uint8_t)v, b[at + 1] = (uint8_t)(v >> 8); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Traced: kOptional is 0x58 and kSections is 0x138, so the two 40-byte section headers end at
// 0x188, inside SizeOfHeaders 0x200. The raw bytes of .a fill 0x200-0x3FF and those of .b fill
// 0x400-0x5FF, ending exactly at the image's 0x600 bytes.
std::vector<uint8_t> Image() {
  std::vector<uint8_t> b(0x600, 0);
  b[0] = 'M', b[1] = 'Z';
  // e_lfanew, at offset 60 of the DOS header, points at the NT headers at 0x40.
  Put32(b, 60, kNt);
  b[kNt] = 'P', b[kNt + 1] = 'E';
  // Machine 0x14C (i386), then two sections and a 224-byte optional header, the PE32 size with 16
  // data directories.
  Put16(b, kNt + 4, 0x14C);
  Put16(b, kNt + 6, 2);
  Put16(b, kNt + 20, 224);
  Put16(b, kOptional, 0x10B);
  Put32(b, kOptional + 32, 0x1000);  // SectionAlignment
  Put32(b, kOptional + 36, 0x200);   // FileAlignment
  Put32(b, kOptional + 60, 0x200);   // SizeOfHeaders
  // NumberOfRvaAndSizes: 96 fixed bytes plus 16 directories of 8 bytes fill the 224 bytes exactly.
  Put32(b, kOptional + 92, 16);
  for (size_t i = 0; i < 2; ++i) {
    size_t s = kSections + 40 * i;
    b[s] = '.', b[s + 1] = (uint8_t)('a' + i);
    Put32(b, s + 8, 0x100);                      // VirtualSize
    Put32(b, s + 12, 0x1000 * (uint32_t)(i + 1));  // VirtualAddress
    Put32(b, s + 16, 0x200);                     // SizeOfRawData
    Put32(b, s + 20, 0x200 * (uint32_t)(i + 1));   // PointerToRawData
  }
  return b;
}

// The layout refusal is compared only when the image refusal is kNone, so cases that CheckImage
// refuses carry L::kNone unused.
struct LayoutCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change;
  pe::ImageRefusal image;
  pe::LayoutRefusal layout;
};

using I = pe::ImageRefusal;
using L = pe::LayoutRefusal;

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Each image is exactly as long as its bytes, so a read past the end is a
// read outside the buffer (caught by the sanitizers where they run).
TEST_P(LayoutTest, ChecksEveryFieldAToolRelies) {
  std::vector<uint8_t> b = Image();
  GetParam().change(b);
  // A case that shrinks the image leaves spare capacity behind; asking to drop it brings the end
  // of the allocation to the last byte.
  b.shrink_to_fit();
  pe::Headers h;
  EXPECT_EQ(GetParam().image, pe::CheckImage(b.data(), b.size(), &h));
  // Headers are used only from an accepted image, so CheckLayout runs only after CheckImage
  // returns kNone.
  if (GetParam().image == I::kNone) {
    EXPECT_EQ(GetParam().layout, pe::CheckLayout(b.data(), b.size(), h));
  }
}

// Each helper captures the offset and the value by copy, so a case's edit is fixed when the case
// list is built.
auto set32 = [](size_t at, uint32_t v) { return [=](std::vector<uint8_t>& b) { Put32(b, at, v); }; };
auto set16 = [](size_t at, uint16_t v) { return [=](std::vector<uint8_t>& b) { Put16(b, at, v); }; };
const size_t kB = kSections + 40;

// Traced: raw_data_past_end makes .b end at 0x601, one past the image. raw_offset_wraps puts
// 0xFFFFFF00 + 0x200 past 2^32, where a 32-bit sum would wrap to 0x100. section_table_past_end
// asks for 40 × 40 bytes from 0x138. headers_end_inside_the_table stops one byte short of 0x188.
// headers_over_a reaches into .a's raw data at 0x200. a_overlaps_b ends .a at 0x401.
// section_alignment_8k leaves .a's RVA 0x1000 unaligned. b_without_raw_data_at_0 shows that a
// section with no raw bytes is accepted.
INSTANTIATE_TEST_SUITE_P(
    Images, LayoutTest,
    ::testing::Values(
        LayoutCase{"plain", [](std::vector<uint8_t>&) {}, I::kNone, L::kNone},
        LayoutCase{"pe32_plus", set16(kOptional, 0x20B), I::kNotPe32, L::kNone},
        LayoutCase{"no_pe_signature", set32(kNt, 0x01004550), I::kNotPe32, L::kNone},
        LayoutCase{"cut_in_the_directories", [](std::vector<uint8_t>& b) { b.resize(kSections - 8); }, I::kNotPe32, L::kNone},
        LayoutCase{"amd64", set16(kNt + 4, 0x8664), I::kNotI386, L::kNone},
        LayoutCase{"optional_header_short", set16(kNt + 20, 200), I::kShortOptionalHeader, L::kNone},
        LayoutCase{"ten_directories", set32(kOptional + 92, 10), I::kShortOptionalHeader, L::kNone},
        LayoutCase{"section_table_past_end", set16(kNt + 6, 40), I::kSectionTablePastEnd, L::kNone},
        LayoutCase{"raw_data_past_end", set32(kB + 16, 0x201), I::kSectionPastEnd, L::kNone},
        LayoutCase{"raw_offset_wraps", set32(kB + 20, 0xFFFFFF00), I::kSectionPastEnd, L::kNone},
        LayoutCase{"file_alignment_64k", set32(kOptional + 36, 0x10000), I::kNone, L::kSectionAlignment},
        LayoutCase{"file_alignment_128k", set32(kOptional + 36, 0x20000), I::kNone, L::kFileAlignment},
        LayoutCase{"file_alignment_2g", set32(kOptional + 36, 0x80000000), I::kNone, L::kFileAlignment},
        LayoutCase{"file_alignment_256", set32(kOptional + 36, 0x100), I::kNone, L::kFileAlignment},
        LayoutCase{"file_alignment_0x300", set32(kOptional + 36, 0x300), I::kNone, L::kFileAlignment},
        LayoutCase{"section_alignment_equal", set32(kOptional + 32, 0x200), I::kNone, L::kNone},
        LayoutCase{"section_alignment_all_ones", set32(kOptional + 32, 0xFFFFFFFF), I::kNone, L::kSectionAlignment},
        LayoutCase{"section_alignment_zero", set32(kOptional + 32, 0), I::kNone, L::kSectionAlignment},
        LayoutCase{"section_alignment_8k", set32(kOptional + 32, 0x2000), I::kNone, L::kSectionNotAligned},
        LayoutCase{"b_between_pages", set32(kB + 12, 0x2200), I::kNone, L::kSectionNotAligned},
        LayoutCase{"headers_0x10", set32(kOptional + 60, 0x10), I::kNone, L::kHeadersCutShort},
        LayoutCase{"headers_end_inside_the_table", set32(kOptional + 60, kSections + 79), I::kNone, L::kHeadersCutShort},
        LayoutCase{"headers_end_with_the_table", set32(kOptional + 60, kSections + 80), I::kNone, L::kNone},
        LayoutCase{"headers_past_end", set32(kOptional + 60, 0x800), I::kNone, L::kHeadersPastEnd},
        LayoutCase{"headers_over_a", set32(kOptional + 60, 0x400), I::kNone, L::kHeadersOverlapSections},
        LayoutCase{"a_overlaps_b", set32(kSections + 16, 0x201), I::kNone, L::kSectionsOutOfOrder},
        LayoutCase{"b_before_a_in_memory", set32(kB + 12, 0), I::kNone, L::kSectionsOutOfOrder},
        LayoutCase{"b_without_raw_data_at_0",
                   [](std::vector<uint8_t>& b) { Put32(b, kB + 16, 0), Put32(b, kB + 20, 0); }, I::kNone, L::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// The PE checksum the plain way, one word at a time, the field at `field`
// skipped, plus the length.
uint32_t PlainChecksum(const std::vector<uint8_t>& b, size_t field) {
  // Adds 16-bit little-endian words and folds the carry back into the low word after every word.
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    // With an odd length, the last byte stands alone as a low byte with a zero high byte.
    uint32_t word = b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    if (i + 1 == field) word &= 0x00FF;  // an odd field starts in this word's high byte
    // Example for the field at 0x99: the word at 0x98 keeps only its low byte (from the step
    // before), the word at 0x9A is zeroed, and the word at 0x9C keeps only its high byte, 0x9D.
    // For an even field, the two words inside it are zeroed.
    if (i >= field && i < field + 4) word = i + 1 == field + 4 ? word & 0xFF00 : 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return (uint32_t)sum + (uint32_t)b.size();
}

TEST(RunningChecksumTest, AnyPiecesGiveThePlainChecksum) {
  // An odd length, 1001, so the final byte is a lone half word.
  std::vector<uint8_t> b(1001);
  uint32_t x = 12345;
  for (uint8_t& c : b) c = (uint8_t)((x = x * 1103515245 + 12345) >> 16);
  // An even field, an odd one, and 0x3E5, whose four bytes end on the lone last byte at 1000.
  for (size_t field : {0x98u, 0x99u, 0x3E5u}) {
    const uint32_t expected = PlainChecksum(b, field);
    // Piece lengths from 1 to 9 make pieces end on odd and even offsets and inside the field.
    for (size_t piece = 1; piece <= 9; ++piece) {
      pe::RunningChecksum checksum(field);
      for (size_t at = 0; at < b.size(); at += piece) checksum.Add(b.data() + at, std::min(piece, b.size() - at));
      EXPECT_EQ(expected, checksum.Finish()) << "field at " << field << ", pieces of " << piece;
    }
  }
}

TEST(RunningChecksumTest, ZerosAddOnlyTheirLength) {
  std::vector<uint8_t> b(600, 0);
  for (size_t i = 0; i < 100; ++i) b[i] = (uint8_t)(i * 7 + 1);
  pe::RunningChecksum checksum(0xD8);
  checksum.Add(b.data(), 100);
  // The field at 0xD8 lies in the zero run. Zeros add nothing to the word sum, so AddZeros changes
  // the result only through the length.
  checksum.AddZeros(500);
  EXPECT_EQ(PlainChecksum(b, 0xD8), checksum.Finish());
}

}  // namespace
