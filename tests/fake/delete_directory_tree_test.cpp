/*
 * Checks DeleteDirectoryTree against the fake shell: which paths it refuses before calling
 * SHFileOperationW, and that an accepted path is handed over alone and removed with everything
 * under it.
 */
#include "system/delete_directory_tree.h"

#include "tests/fake/test_support.h"

namespace {

class DeleteDirectoryTreeTest : public FakeTest {};

TEST_F(DeleteDirectoryTreeTest, RefusesBadPathsWithoutCallingTheShell) {
  std::u16string long_path = u"C:\\" + std::u16string(257, u'a');  // 260 characters
  const char16_t* refused[] = {u"", long_path.c_str(), u"C:\\Temp\\zis1\\", u"C:\\"};
  fake::AddDirectory(u"C:\\Temp\\zis1");
  EXPECT_FALSE(DeleteDirectoryTree(nullptr));
  for (const char16_t* path : refused) EXPECT_FALSE(DeleteDirectoryTree(W(path))) << "path " << path;
  EXPECT_EQ(0, fake::CallCount("SHFileOperationW"));
  EXPECT_TRUE(fake::DirectoryExists(u"C:\\Temp\\zis1"));
}

TEST_F(DeleteDirectoryTreeTest, HandsPathsUpTo259CharactersToTheShell) {
  std::u16string path = u"C:\\" + std::u16string(256, u'a');  // 259 characters
  // The fake shell fails for a path that does not exist, yet the operation is still recorded,
  // which shows the guard let 259 characters through.
  EXPECT_FALSE(DeleteDirectoryTree(W(path.c_str())));  // it does not exist
  ASSERT_EQ(1u, fake::FileOperations().size());
  EXPECT_EQ(std::vector<std::u16string>{path}, fake::FileOperations()[0].from);
  EXPECT_FALSE(DeleteDirectoryTree(W(u"C:\\Temp/")));  // a forward slash passes the guard
  EXPECT_EQ(2u, fake::FileOperations().size());
}

// Files beside the tree survive; only the given path and what lies under it are removed, and the
// recorded operation has no owner window and no target.
TEST_F(DeleteDirectoryTreeTest, RemovesTheWholeTreeSilentlyAndOutright) {
  fake::AddFile(u"C:\\Temp\\zis1\\a.txt", "a");
  fake::AddFile(u"C:\\Temp\\zis1\\sub\\b.txt", "b");
  fake::AddFile(u"C:\\Temp\\other.txt", "keep");
  EXPECT_TRUE(DeleteDirectoryTree(W(u"C:\\Temp\\zis1")));
  EXPECT_FALSE(fake::DirectoryExists(u"C:\\Temp\\zis1"));
  EXPECT_FALSE(fake::FileExists(u"C:\\Temp\\zis1\\sub\\b.txt"));
  EXPECT_TRUE(fake::FileExists(u"C:\\Temp\\other.txt"));

  const fake::FileOperation& op = fake::FileOperations().at(0);
  EXPECT_EQ(nullptr, op.owner);
  EXPECT_EQ((UINT)FO_DELETE, op.function);
  EXPECT_FALSE(op.has_to);
  EXPECT_EQ(0x414, op.flags) << "silent, no confirmation, no error UI, no undo";
}

TEST_F(DeleteDirectoryTreeTest, DeletesAFileAndFailsOnNothing) {
  fake::AddFile(u"C:\\Temp\\file.txt", "x");
  EXPECT_TRUE(DeleteDirectoryTree(W(u"C:\\Temp\\file.txt")));
  EXPECT_FALSE(fake::FileExists(u"C:\\Temp\\file.txt"));
  EXPECT_FALSE(DeleteDirectoryTree(W(u"C:\\Temp\\missing")));
}

}  // namespace
