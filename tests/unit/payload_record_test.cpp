/*
 * These tests check the payload record as bytes and as parsed. A fixed record must match a byte
 * table exactly, and the time stamp must land little-endian at offset 10. Copies of one good
 * record, with their length and size fields patched at fixed offsets, must parse as a record, as
 * not a record, or as malformed. Separate tables check which names are plain file names and which
 * are Windows device names. Records written by the tests' Python writer are read from disk, and
 * must equal the C++ writer's bytes and parse back to the same name and data.
 */
#include "payload/payload_record.h"

#include <gtest/gtest.h>

#include "tests/unit/record_bytes.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The time stamp defaults to 0, so most tests leave it out.
std::string Record(const std::string& name, const std::string& data, uint64_t time_stamp = 0) {
  return RecordBytes(name, data, time_stamp);
}

TEST(PayloadRecordTest, WritesTheDocumentedExampleByteForByte) {
  const uint8_t expected[] = {0x7A, 0x52, 0x45, 0x53, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                              0x05, 0x00, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x41, 0x42, 0x43};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), sizeof(expected)), Record("a.txt", "ABC"));
}

TEST(PayloadRecordTest, TimeStampIsStoredLowHalfFirst) {
  std::string r = Record("a", "", 0x0123456789ABCDEFull);
  // The stamp's eight bytes sit at offset 10, least significant byte first.
  EXPECT_EQ(std::string("\xEF\xCD\xAB\x89\x67\x45\x23\x01"), r.substr(10, 8));
}

struct ParseCase {
  const char* name;
  std::string resource;
  payload::RecordParse expected;
};

std::string Truncated(const std::string& s, size_t size) { return s.substr(0, size); }
// Overwrites the 16-bit little-endian name length at offsets 22 and 23. For example, a length of
// 40 writes 0x28 followed by 0x00.
std::string WithNameLength(std::string s, uint16_t length) {
  s[22] = (char)length;
  s[23] = (char)(length >> 8);
  return s;
}
// Overwrites the 32-bit little-endian data size at offsets 18 to 21.
std::string WithDataSize(std::string s, uint32_t size) {
  for (int i = 0; i < 4; ++i) s[18 + i] = (char)(size >> (8 * i));
  return s;
}

class ParsePayloadRecordTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePayloadRecordTest, BoundsTheRecordByItsResource) {
  const ParseCase& c = GetParam();
  payload::PayloadRecord record;
  EXPECT_EQ(c.expected, payload::ParsePayloadRecord(reinterpret_cast<const uint8_t*>(c.resource.data()),
                                                    c.resource.size(), &record));
}

const std::string kGood = Record("a.txt", "ABC");
// A 259-character name is accepted. Appending "y" and claiming 260 still fits the resource
// exactly, so the 260 case is refused for its length alone.
const std::string kLongName = Record(std::string(259, 'n'), "x");

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePayloadRecordTest,
    ::testing::Values(
        ParseCase{"whole", kGood, payload::RecordParse::kRecord},
        ParseCase{"empty_data", Record("e", ""), payload::RecordParse::kRecord},
        ParseCase{"name_of_259", kLongName, payload::RecordParse::kRecord},
        ParseCase{"magic_case_differs", "Zres" + kGood.substr(4), payload::RecordParse::kNotRecord},
        ParseCase{"magic_last_byte_differs", "zREs" + kGood.substr(4), payload::RecordParse::kNotRecord},
        ParseCase{"shorter_than_magic", "zRE", payload::RecordParse::kNotRecord},
        ParseCase{"shorter_than_header", Truncated(kGood, 23), payload::RecordParse::kMalformed},
        ParseCase{"data_past_end", Truncated(kGood, kGood.size() - 1), payload::RecordParse::kMalformed},
        ParseCase{"name_length_0", WithNameLength(kGood, 0), payload::RecordParse::kMalformed},
        ParseCase{"name_length_260", WithNameLength(kLongName + "y", 260), payload::RecordParse::kMalformed},
        ParseCase{"name_past_end", WithNameLength(kGood, 40), payload::RecordParse::kMalformed},
        ParseCase{"data_size_wraps_32_bits", WithDataSize(kGood, 0xFFFFFFFF), payload::RecordParse::kMalformed}),
    [](const auto& info) { return std::string(info.param.name); });

// Names that only resemble device names, such as com0, com10, nul2, conin or con_, are plain.
// Separators, drive or stream colons, dot-only names and the empty name are not.
TEST(PayloadRecordTest, PlainFileNamesOnly) {
  for (const char* good : {"a.txt", "PembloUpdater.exe", "...x", "a..b", ".hidden", "console.txt", "nul2",
                           "com0", "com10", "lpt", "xcon", "con_", "auxiliary.txt", "conin"})
    EXPECT_TRUE(payload::IsPlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "..\\evil.exe", "sub\\a.txt", "sub/a.txt", "C:a.txt",
                          "a.txt:stream", "\\\\server\\share"})
    EXPECT_FALSE(payload::IsPlainFileName(bad)) << bad;
}

// Windows opens a device for these names, whatever follows the first dot.
TEST(PayloadRecordTest, DeviceNamesAreNotFileNames) {
  // Device names are matched without regard to case. Anything from the first dot on is ignored,
  // and so are trailing spaces, as in "nul .txt", "con  " and "AUX.".
  for (const char* device : {"CON", "con", "Prn", "aux", "NUL", "nul.txt", "con.txt", "Nul.tar.gz", "COM1", "com9.log",
                             "LPT1", "lpt9", "CONIN$", "conout$.x", "nul .txt", "con  ", "AUX."}) {
    EXPECT_TRUE(payload::IsReservedDeviceName(device, std::strlen(device))) << device;
    EXPECT_FALSE(payload::IsPlainFileName(device)) << device;
  }
  // CheckPayloadName takes an explicit length. "con1" is not a device name, while "Con" is one
  // whatever its case.
  EXPECT_EQ(payload::NameRefusal::kNone, payload::CheckPayloadName("con1.txt", 8));
  EXPECT_EQ(payload::NameRefusal::kDeviceName, payload::CheckPayloadName("Con.txt", 7));
  // FoldedName lower-cases the name, as the mixed-case example shows.
  EXPECT_EQ(std::string("mixed.txt"), payload::FoldedName(std::string("MiXed.TXT")));
}

// The tests' Python writer (tests/e2e/support/payload_record.py) makes the
// Windows test images and the fuzz seeds: its records must be the bytes the
// C++ writer makes, and read back through the C++ reader.
struct PythonRecordCase {
  const char* file;  // written by write_python_records.py
  std::string name;
  std::string data;
  // This value is converted with FiletimeFromUnix before the C++ writer is called, so both writers
  // must agree on that conversion.
  uint64_t unix_seconds;
};

class PythonWriterTest : public ::testing::TestWithParam<PythonRecordCase> {};

// Gives every byte value from 0 to 255, repeated, so the data covers zero bytes and bytes above
// 0x7F.
std::string ByteRange(size_t repeats) {
  std::string out;
  for (size_t r = 0; r < repeats; ++r)
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PythonWriterTest,
    ::testing::Values(PythonRecordCase{"setup", "PembloUpdaterSetup.exe", ByteRange(3), 1174608859},
                      PythonRecordCase{"empty", "empty.txt", "", 0},
                      PythonRecordCase{"longest_name", std::string(255, 'n') + ".txt", "x", 4102444800}),
    [](const ::testing::TestParamInfo<PythonRecordCase>& info) { return std::string(info.param.file); });

TEST_P(PythonWriterTest, ItsRecordIsTheCppWritersAndReadsBack) {
  const PythonRecordCase& c = GetParam();
  // PYTHON_RECORDS_DIR comes from the build. The file is opened in binary mode so its bytes arrive
  // unchanged.
  std::ifstream in(std::string(PYTHON_RECORDS_DIR) + "/" + c.file + ".record", std::ios::binary);
  ASSERT_TRUE(in) << c.file;
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Record(c.name, c.data, payload::FiletimeFromUnix(c.unix_seconds)), written);

  // Value-initialized, so no field is left indeterminate before the parser fills it in.
  payload::PayloadRecord record{};
  ASSERT_EQ(payload::RecordParse::kRecord,
            payload::ParsePayloadRecord(reinterpret_cast<const uint8_t*>(written.data()), written.size(), &record));
  EXPECT_EQ(c.name, std::string(reinterpret_cast<const char*>(record.name), record.name_length));
  EXPECT_EQ(c.data, std::string(reinterpret_cast<const char*>(record.data), record.data_size));
}

}  // namespace
