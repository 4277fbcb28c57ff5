/*
 * Tests MappedFile against the fake platform: each test resets the fake, seeds three files, then
 * drives Open, Close, reopening and destruction. It checks both the object's getters and the
 * fake's record of calls and live resources. A successful open holds a file handle, a mapping
 * handle and one view, released view first. Every failed or finished open must leave the object in
 * the same closed state as a fresh one, with nothing held in the fake.
 */
#include "tag/mapped_file.h"

#include "tests/fake/test_support.h"

namespace {

const char16_t kFile[] = u"C:\\Downloads\\exestub.exe";
const char16_t kOther[] = u"C:\\Downloads\\other.exe";

class MappedFileTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    // The explicit length of 11 keeps the embedded NUL; without it the string would end after "MZ"
    // and the size check would see 2 bytes.
    fake::AddFile(kFile, std::string("MZ\0\x01\x02 bytes", 11));
    fake::AddFile(kOther, "other");
    // Zero bytes, to show that an empty file fails to open just as a missing one does.
    fake::AddFile(u"C:\\Downloads\\empty.exe", "");
  }
  // The closed state is all four getters together: an invalid file handle, a null mapping and
  // view, and IsOpen false.
  static void ExpectClosed(const MappedFile& file) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, file.file());
    EXPECT_EQ(nullptr, file.mapping());
    EXPECT_EQ(nullptr, file.view());
    EXPECT_FALSE(file.IsOpen());
  }
};

TEST_F(MappedFileTest, MapsTheWholeFileReadOnlyAtFileOffsets) {
  MappedFile file;
  ExpectClosed(file);
  ASSERT_TRUE(file.Open(W(kFile)));
  EXPECT_TRUE(file.IsOpen());
  ASSERT_EQ(11u, file.size());
  EXPECT_EQ(fake::FileBytes(kFile), std::string(reinterpret_cast<const char*>(file.view()), file.size()));
  // Entry 0 is the first CreateFileW the fake recorded, the open of kFile.
  const fake::FileOpen& open = fake::FileOpens().at(0);
  EXPECT_EQ(GENERIC_READ, open.access);
  EXPECT_EQ(FILE_SHARE_READ, open.share) << "others may read, not write or delete";
  EXPECT_EQ((DWORD)OPEN_EXISTING, open.disposition);
  file.Close();
  ExpectClosed(file);
  // The filter keeps only release calls, in order: the view is unmapped before either handle is
  // closed.
  EXPECT_EQ((std::vector<std::string>{"UnmapViewOfFile", "CloseHandle", "CloseHandle"}),
            fake::CallsAmong({"UnmapViewOfFile", "CloseHandle"}));
  file.Close();  // closing again releases nothing a second time
  EXPECT_EQ(2, fake::CallCount("CloseHandle"));
  ExpectNothingHeld();
}

TEST_F(MappedFileTest, MissingAndEmptyFilesDoNotOpen) {
  MappedFile file;
  EXPECT_FALSE(file.Open(W(u"C:\\Downloads\\missing.exe")));
  ExpectClosed(file);
  EXPECT_FALSE(file.Open(W(u"C:\\Downloads\\empty.exe")));
  ExpectClosed(file);
  ExpectNothingHeld();
}

class MappedFileStepFailureTest : public MappedFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MappedFileStepFailureTest, LeavesTheObjectClosedWithNothingHeld) {
  // Only the first call to the named step fails, so Open stops there and each case checks that
  // what the earlier steps acquired was released.
  fake::FailCall(GetParam(), 1, ERROR_ACCESS_DENIED);
  MappedFile file;
  EXPECT_FALSE(file.Open(W(kFile)));
  ExpectClosed(file);
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Steps, MappedFileStepFailureTest,
                         ::testing::Values("CreateFileW", "GetFileSizeEx", "CreateFileMappingW", "MapViewOfFile"));

TEST_F(MappedFileTest, OpenReleasesTheEarlierFileFirstEvenWhenItFails) {
  MappedFile file;
  ASSERT_TRUE(file.Open(W(kFile)));
  ASSERT_TRUE(file.Open(W(kOther)));
  EXPECT_EQ("other", std::string(reinterpret_cast<const char*>(file.view()), file.size()));
  // Two handles after the second open means the first file's handle and mapping were already
  // released.
  EXPECT_EQ(2, fake::OpenHandles()) << "only the second file and its mapping";
  EXPECT_FALSE(file.Open(W(u"C:\\Downloads\\missing.exe")));
  ExpectClosed(file);
  ExpectNothingHeld();
}

TEST_F(MappedFileTest, GoingOutOfScopeReleasesEverything) {
  {
    MappedFile file;
    ASSERT_TRUE(file.Open(W(kFile)));
  }
  ExpectNothingHeld();
}

}  // namespace
