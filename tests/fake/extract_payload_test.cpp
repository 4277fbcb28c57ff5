/*
 * Drives ExtractPayload against the fake platform: the stub is loaded as a data file, each
 * RT_RCDATA resource that parses as a payload record becomes a file in the work directory, and the
 * current directory is switched there for the run and put back afterwards. Record builds a
 * resource with RecordBytes, and the fixture seeds the stub, the work directory and a start
 * directory. Tests cover write order, open flags, the exact code for a failure at each step,
 * removal of a partial file, and names that would leave the work directory or name a device.
 */
#include "payload/extract_payload.h"

#include "payload/payload_record.h"
#include "tests/fake/test_support.h"

namespace {

std::string Record(const std::string& name, const std::string& data) {
  return RecordBytes(name, data, 0x01C76CF1D5C3A000ull);  // any time: it has no effect
}

const char16_t kStub[] = u"C:\\Downloads\\exestub.exe";
const char16_t kWork[] = u"C:\\Temp\\zis1";
const char16_t kStart[] = u"C:\\Downloads";

class ExtractPayloadTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    fake::AddFile(kStub, "MZ");
    fake::AddDirectory(kWork);
    fake::SetCurrentDirectoryPath(kStart);
  }
  HRESULT Extract() { return ExtractPayload(W(kStub), W(kWork)); }
  static std::u16string InWork(const std::u16string& name) { return std::u16string(kWork) + u"\\" + name; }
  // Every test ends by checking that the start directory is current again and, through
  // ExpectNothingHeld, that nothing is left held.
  void ExpectRestored() {
    EXPECT_EQ(kStart, fake::CurrentDirectory());
    ExpectNothingHeld();
  }
};

// Files list in creation order: readme.txt existed first and keeps its slot with its content
// replaced, 1001 is not a record and is skipped, and DUP.txt reopens dup.txt because the fake's
// keys ignore case, so one file holds the later data.
TEST_F(ExtractPayloadTest, WritesEveryRecordInDirectoryOrderAndPassesOverTheRest) {
  fake::AddFile(InWork(u"readme.txt"), "old content that is longer");
  fake::SetResources(kStub, {{1000, Record("setup.exe", "MZsetup")},
                             {1001, "not a record"},
                             {1002, Record("empty.txt", "")},
                             {1003, Record("readme.txt", "new")},
                             {1004, Record("dup.txt", "first")},
                             {1005, Record("DUP.txt", "second")}});
  EXPECT_EQ(S_OK, Extract());
  EXPECT_EQ((std::vector<std::u16string>{u"readme.txt", u"setup.exe", u"empty.txt", u"dup.txt"}),
            fake::FilesIn(kWork));
  EXPECT_EQ("MZsetup", fake::FileBytes(InWork(u"setup.exe")));
  EXPECT_EQ("", fake::FileBytes(InWork(u"empty.txt")));
  EXPECT_EQ("new", fake::FileBytes(InWork(u"readme.txt")));
  EXPECT_EQ("second", fake::FileBytes(InWork(u"dup.txt"))) << "the later record wins";
  ExpectRestored();
}

// The module is loaded by path with LOAD_LIBRARY_AS_DATAFILE and no file handle; each file is
// opened by its bare name, for writing only, unshared, with CREATE_ALWAYS.
TEST_F(ExtractPayloadTest, OpensTheModuleAsDataAndWritesFilesExclusively) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}});
  EXPECT_EQ(S_OK, Extract());
  ASSERT_EQ(1u, fake::LibraryLoads().size());
  EXPECT_EQ(kStub, fake::LibraryLoads()[0].path);
  EXPECT_FALSE(fake::LibraryLoads()[0].has_file);
  EXPECT_EQ((DWORD)LOAD_LIBRARY_AS_DATAFILE, fake::LibraryLoads()[0].flags);
  const fake::FileOpen& open = fake::FileOpens().at(0);
  EXPECT_EQ(u"a.txt", open.name) << "relative: taken in the work directory";
  EXPECT_EQ(GENERIC_WRITE, open.access);
  EXPECT_EQ(0u, open.share);
  EXPECT_FALSE(open.has_security);
  EXPECT_EQ((DWORD)CREATE_ALWAYS, open.disposition);
  EXPECT_EQ((DWORD)FILE_ATTRIBUTE_NORMAL, open.attributes);
  EXPECT_EQ(1, fake::CallCount("WriteFile")) << "one write, straight from the resource";
}

// With no RT_RCDATA resources the fake's enumeration fails with ERROR_RESOURCE_TYPE_NOT_FOUND;
// resources that are present but do not parse as records are skipped, giving S_OK and no files.
TEST_F(ExtractPayloadTest, NoRecordsAtAllIsAFailureAndOnlyNonRecordsIsNot) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND), Extract());
  ExpectRestored();
  fake::SetResources(kStub, {{1000, "plain data"}, {1001, "zRE"}});
  EXPECT_EQ(S_OK, Extract());
  EXPECT_TRUE(fake::FilesIn(kWork).empty());
}

struct EarlyFailure {
  const char* op;
  bool loaded;
};

class ExtractPayloadEarlyFailureTest : public ExtractPayloadTest,
                                       public ::testing::WithParamInterface<EarlyFailure> {};

// The steps run as load, read current directory, change directory, enumerate: a failed load leaves
// nothing to free, while a failure at either directory step frees the module once and enumeration
// never starts.
TEST_P(ExtractPayloadEarlyFailureTest, TouchesNothingAndReleasesTheModule) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}});
  fake::FailCall(GetParam().op, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Extract());
  EXPECT_TRUE(fake::FilesIn(kWork).empty());
  EXPECT_EQ(GetParam().loaded ? 1 : 0, fake::CallCount("FreeLibrary"));
  EXPECT_EQ(0, fake::CallCount("EnumResourceNamesW"));
  ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Steps, ExtractPayloadEarlyFailureTest,
                         ::testing::Values(EarlyFailure{"LoadLibraryExW", false},
                                           EarlyFailure{"GetCurrentDirectoryW", true},
                                           EarlyFailure{"SetCurrentDirectoryW", true}),
                         [](const auto& info) { return std::string(info.param.op); });

TEST_F(ExtractPayloadTest, MissingModuleOrTargetFails) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}});
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ExtractPayload(W(u"C:\\nothing.exe"), W(kWork)));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ExtractPayload(W(kStub), W(u"C:\\Temp\\none")));
  ExpectRestored();
}

// The second write, b.txt's, fails: a.txt stays, b.txt is closed and only then deleted, c.txt is
// never reached, and the platform's error comes back as the HRESULT.
TEST_F(ExtractPayloadTest, FailedWriteDeletesThatFileAndStops) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}, {1001, Record("b.txt", "B")},
                             {1002, Record("c.txt", "C")}});
  fake::FailCall("WriteFile", 2, 112);  // disk full
  EXPECT_EQ(HRESULT_FROM_WIN32(112), Extract());
  EXPECT_EQ(std::vector<std::u16string>{u"a.txt"}, fake::FilesIn(kWork));
  std::vector<std::string> release = fake::CallsAmong({"CloseHandle", "DeleteFileA"});
  ASSERT_GE(release.size(), 2u);
  EXPECT_EQ("CloseHandle", release[release.size() - 2]) << "closed before it is deleted";
  EXPECT_EQ("DeleteFileA", release.back());
  ExpectRestored();
}

// A write the platform takes only in part, or a close that reports a write
// it deferred as failed, leaves a file shorter than its record: never a
// success. The second of three files meets the fault.
struct WriteFault {
  const char* name;
  void (*arrange)();
  HRESULT expected;
};

void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

class ExtractPayloadWriteFaultTest : public ExtractPayloadTest,
                                     public ::testing::WithParamInterface<WriteFault> {};

// The release calls must be a.txt's close, b.txt's single close and b.txt's delete, in that order,
// with a.txt's one byte intact.
TEST_P(ExtractPayloadWriteFaultTest, FailsWithACodeAndRemovesTheFileAfterClosingIt) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}, {1001, Record("b.txt", "BBBB")},
                             {1002, Record("c.txt", "C")}});
  GetParam().arrange();
  EXPECT_EQ(GetParam().expected, Extract());
  EXPECT_EQ(std::vector<std::u16string>{u"a.txt"}, fake::FilesIn(kWork));
  EXPECT_EQ("A", fake::FileBytes(InWork(u"a.txt")));
  std::vector<std::string> release = fake::CallsAmong({"CloseHandle", "DeleteFileA"});
  EXPECT_EQ((std::vector<std::string>{"CloseHandle", "CloseHandle", "DeleteFileA"}), release)
      << "b.txt closed once, then deleted";
  EXPECT_EQ(2, fake::CallCount("CreateFileA")) << "c.txt is never opened";
  ExpectRestored();
}

// Short or empty writes give ERROR_WRITE_FAULT whatever the last error holds; a failing close
// gives its own error, or ERROR_GEN_FAILURE when it leaves the last error at 0; when both write
// and close fail, the write's error is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Faults, ExtractPayloadWriteFaultTest,
    ::testing::Values(
        WriteFault{"short_write", [] { fake::ShortenWrite("b.txt", 3); }, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
        WriteFault{"nothing_written", [] { fake::ShortenWrite("b.txt", 0); }, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
        // CREATE_ALWAYS over an existing file succeeds with last error
        // ERROR_ALREADY_EXISTS: a short write must not report that.
        WriteFault{"short_write_over_a_file_that_existed",
                   [] {
                     fake::AddFile(u"C:\\Temp\\zis1\\b.txt", "old");
                     fake::ShortenWrite("b.txt", 1);
                   },
                   HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
        WriteFault{"close_fails", [] { fake::FailCallOn("CloseHandle", "b.txt", ERROR_DISK_FULL); },
                   HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
        WriteFault{"close_fails_without_last_error",
                   [] { fake::FailCallOn("CloseHandle", "b.txt", ERROR_SUCCESS); },
                   HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
        WriteFault{"write_and_close_fail_the_write_counts",
                   [] {
                     fake::FailCallOn("WriteFile", "b.txt", ERROR_DISK_FULL);
                     fake::FailCallOn("CloseHandle", "b.txt", ERROR_ACCESS_DENIED);
                   },
                   HRESULT_FROM_WIN32(ERROR_DISK_FULL)}),
    [](const auto& info) { return std::string(info.param.name); });

// A create that fails leaves no file, so there is nothing to delete.
TEST_F(ExtractPayloadTest, FileThatCannotBeCreatedStopsAndLeavesNothing) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}, {1001, Record("b.txt", "B")}});
  fake::FailCall("CreateFileA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Extract());
  EXPECT_TRUE(fake::FilesIn(kWork).empty());
  EXPECT_EQ(0, fake::CallCount("DeleteFileA"));
  ExpectRestored();
}

TEST_F(ExtractPayloadTest, AFailureIsNeverReportedAsSuccess) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}});
  // The platform leaves last error 0 after the failed write.
  fake::FailCall("WriteFile", 1, ERROR_SUCCESS);
  // Any negative HRESULT passes; only a success code would be wrong.
  EXPECT_LT(Extract(), 0);
  // The platform reports an enumeration that the callback stopped as success.
  fake::Reset();
  // Reset drops the state and the faults, so the fixture's arrangements are made again.
  SetUp();
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}});
  fake::SetEnumerationStopSucceeds(true);
  // The create fails inside the enumeration callback, so its error must be kept and returned even
  // though the enumeration itself reports success.
  fake::FailCall("CreateFileA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Extract());
  // A failed load with no last error.
  fake::FailCall("LoadLibraryExW", 0, ERROR_SUCCESS);
  // Count 0 makes the fault hit every load, each with last error 0.
  EXPECT_LT(Extract(), 0);
}

// The first FindResourceW, for 1000, fails, so 1000 never reaches LoadResource and the first
// LoadResource call is 1001's; both are skipped and only 1002 is written.
TEST_F(ExtractPayloadTest, ResourcesThatCannotBeReadArePassedOver) {
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}, {1001, Record("b.txt", "B")},
                             {1002, Record("c.txt", "C")}});
  fake::FailCall("FindResourceW", 1, ERROR_RESOURCE_NAME_NOT_FOUND);
  fake::FailCall("LoadResource", 1, ERROR_RESOURCE_DATA_NOT_FOUND);  // the second name's load
  EXPECT_EQ(S_OK, Extract());
  EXPECT_EQ(std::vector<std::u16string>{u"c.txt"}, fake::FilesIn(kWork));
}

// The name field holds ten bytes, but the zero byte after a.txt ends the name and the rest is
// ignored.
TEST_F(ExtractPayloadTest, ZeroByteEndsTheName) {
  fake::SetResources(kStub, {{1000, Record(std::string("a.txt\0junk", 10), "A")}});
  EXPECT_EQ(S_OK, Extract());
  EXPECT_EQ(std::vector<std::u16string>{u"a.txt"}, fake::FilesIn(kWork));
}

struct BadRecord {
  const char* name;
  std::string resource;
};

class ExtractPayloadBadRecordTest : public ExtractPayloadTest,
                                    public ::testing::WithParamInterface<BadRecord> {};

// Each bad record sits between two good ones: the first is written, the bad one stops the run with
// ERROR_INVALID_DATA before any file is created for it, so there is one CreateFileA, nothing in
// the parent or in sub, and last.txt is never reached.
TEST_P(ExtractPayloadBadRecordTest, StopsWithoutWritingOutsideTheWorkDirectory) {
  fake::AddDirectory(u"C:\\Temp\\zis1\\sub");
  fake::SetResources(kStub, {{1000, Record("first.txt", "1")}, {1001, GetParam().resource},
                             {1002, Record("last.txt", "3")}});
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), Extract());
  EXPECT_EQ(std::vector<std::u16string>{u"first.txt"}, fake::FilesIn(kWork));
  EXPECT_TRUE(fake::FilesIn(u"C:\\Temp").empty());
  EXPECT_TRUE(fake::FilesIn(u"C:\\Temp\\zis1\\sub").empty());
  EXPECT_EQ(1, fake::CallCount("CreateFileA"));
  ExpectRestored();
}

// Overwrites the record's name length, a little-endian 16-bit value at byte offsets 22 and 23, so
// the length can disagree with the name's bytes; empty_name sets it to 0.
std::string WithNameLength(std::string r, uint16_t length) {
  r[22] = (char)length;
  r[23] = (char)(length >> 8);
  return r;
}

// Rejected names: any path separator or drive colon, . and .., an empty name or one starting with
// a zero byte, a 260-character name, and device names in any case or with an extension. The last
// two cases cut the resource short, inside its header or inside its declared data.
INSTANTIATE_TEST_SUITE_P(
    Records, ExtractPayloadBadRecordTest,
    ::testing::Values(BadRecord{"parent_directory", Record("..\\evil.exe", "X")},
                      BadRecord{"subdirectory", Record("sub\\a.txt", "X")},
                      BadRecord{"forward_slash", Record("sub/a.txt", "X")},
                      BadRecord{"drive_relative", Record("C:evil.exe", "X")},
                      BadRecord{"dot", Record(".", "X")},
                      BadRecord{"dot_dot", Record("..", "X")},
                      BadRecord{"empty_name", WithNameLength(Record("a", "X"), 0)},
                      BadRecord{"name_starts_with_zero", Record(std::string("\0a", 2), "X")},
                      BadRecord{"name_of_260", Record(std::string(260, 'n'), "X")},
                      BadRecord{"device_con_with_extension", Record("con.txt", "X")},
                      BadRecord{"device_nul", Record("NUL", "X")},
                      BadRecord{"device_com1_mixed_case", Record("cOm1.tar.gz", "X")},
                      BadRecord{"device_conout", Record("CONOUT$", "X")},
                      BadRecord{"shorter_than_header", Record("a.txt", "X").substr(0, 20)},
                      BadRecord{"data_past_resource_end", Record("a.txt", "XYZ").substr(0, 30)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtractPayloadTest, CurrentDirectoryTooLongToRestoreIsRefused) {
  std::u16string deep = u"C:\\" + std::u16string(270, u'd');
  fake::AddDirectory(deep);
  fake::SetCurrentDirectoryPath(deep);
  fake::SetResources(kStub, {{1000, Record("a.txt", "A")}});
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), Extract());
  EXPECT_EQ(deep, fake::CurrentDirectory());
  EXPECT_TRUE(fake::FilesIn(kWork).empty());
}

}  // namespace
