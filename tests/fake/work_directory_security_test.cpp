/*
 * Checks the work-directory security descriptor and two platform shims. The descriptor test reads
 * the constant self-relative bytes with Parse, which is written separately from the code under
 * test. It then compares the control word, the absent owner, group and SACL, and the rendered
 * ACEs. The shim tests use the fake to check that RestrictDllSearch falls back to
 * SetDllDirectoryW("") when SetDefaultDllDirectories is absent or fails, and that GetTempDirectory
 * prefers GetTempPath2W.
 */
#include "system/work_directory_security.h"

#include "system/dll_search.h"
#include "system/temp_directory.h"
#include "tests/fake/test_support.h"

namespace {

// Reads a self-relative descriptor independently of the code that wrote it:
// its control word and each ACE as "type flags mask S-1-...".
struct Parsed {
  uint16_t control = 0;
  bool owner = false, group = false, sacl = false;
  std::vector<std::string> aces;
};

// Little-endian read; the top byte is cast first so shifting it by 24 cannot overflow a signed
// int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Control sits at offset 2, followed by offsets for owner, group, SACL and DACL, where 0 means
// absent. The ACL's count is at +4 and its ACEs start at +8; each ACE has a type, flags, a 16-bit
// size, a mask at +4 and a SID at +8.
Parsed Parse(const std::vector<uint8_t>& sd) {
  Parsed out;
  out.control = (uint16_t)(sd[2] | (sd[3] << 8));
  out.owner = Le32(&sd[4]) != 0;
  out.group = Le32(&sd[8]) != 0;
  out.sacl = Le32(&sd[12]) != 0;
  size_t acl = Le32(&sd[16]);
  size_t count = sd[acl + 4] | (sd[acl + 5] << 8);
  size_t at = acl + 8;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* ace = &sd[at];
    const uint8_t* sid = ace + 8;
    uint64_t authority = 0;
    // The SID's six-byte authority is big-endian, unlike the other fields, and is folded into one
    // number.
    for (int b = 2; b < 8; ++b) authority = authority << 8 | sid[b];
    char text[128];
    snprintf(text, sizeof(text), "%u %u %08x S-%u-%llu", ace[0], ace[1], Le32(ace + 4), sid[0],
             (unsigned long long)authority);
    std::string s = text;
    // sid[1] is the subauthority count; each subauthority is a little-endian 32-bit value appended
    // as "-n".
    for (int k = 0; k < sid[1]; ++k) s += "-" + std::to_string(Le32(sid + 8 + 4 * size_t(k)));
    out.aces.push_back(s);
    // Advancing by each ACE's own size makes the final check fail if the sizes and count disagree
    // with the buffer length.
    at += ace[2] | (ace[3] << 8);
  }
  EXPECT_EQ(at, sd.size()) << "the ACL's size covers its ACEs exactly";
  return out;
}

TEST(WorkDirectorySecurityTest, GrantsSystemAdministratorsAndTheOwnerOnlyAndInheritsNothing) {
  SECURITY_ATTRIBUTES security;
  InitializeWorkDirectorySecurity(&security);
  EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), security.nLength);
  // The attributes point at the constant itself.
  EXPECT_EQ(kWorkDirectoryDescriptor, security.lpSecurityDescriptor);
  EXPECT_FALSE(security.bInheritHandle);
  std::vector<uint8_t> bytes(kWorkDirectoryDescriptor, kWorkDirectoryDescriptor + sizeof(kWorkDirectoryDescriptor));
  EXPECT_EQ(1, bytes[0]) << "revision";
  Parsed sd = Parse(bytes);
  EXPECT_EQ(0x9004, sd.control) << "self-relative, DACL present and protected from inheritance";
  EXPECT_FALSE(sd.owner || sd.group || sd.sacl);
  EXPECT_EQ((std::vector<std::string>{"0 3 001f01ff S-1-5-18", "0 3 001f01ff S-1-5-32-544",
                                      "0 3 001f01ff S-1-3-4"}),
            sd.aces);
}

class PlatformShimTest : public FakeTest {};

TEST_F(PlatformShimTest, DllSearchIsLimitedToSystem32WhereTheSystemCan) {
  RestrictDllSearch();
  // One recorded change means nothing else in the search path was altered.
  EXPECT_EQ(std::vector<std::string>{"SetDefaultDllDirectories(2048)"}, fake::DllSearchChanges());

  fake::Reset();
  fake::RemoveKernelFunction("SetDefaultDllDirectories");
  RestrictDllSearch();
  EXPECT_EQ(std::vector<std::string>{"SetDllDirectoryW(\"\")"}, fake::DllSearchChanges());

  fake::Reset();
  fake::FailCall("SetDefaultDllDirectories", 1, ERROR_INVALID_PARAMETER);
  RestrictDllSearch();
  EXPECT_EQ(std::vector<std::string>{"SetDllDirectoryW(\"\")"}, fake::DllSearchChanges());
}

TEST_F(PlatformShimTest, TemporaryDirectoryPrefersGetTempPath2W) {
  fake::SetTempPath(u"C:\\Users\\u\\Temp\\");
  fake::SetTempPath2(u"C:\\Windows\\SystemTemp\\");
  WCHAR buffer[MAX_PATH] = {};
  // 22 is the length of "C:\Windows\SystemTemp\" without its terminating null; the fallback below
  // returns 16 for its shorter path.
  EXPECT_EQ(22u, GetTempDirectory(MAX_PATH, buffer));
  EXPECT_EQ(u"C:\\Windows\\SystemTemp\\", Text(buffer));
  fake::RemoveKernelFunction("GetTempPath2W");
  EXPECT_EQ(16u, GetTempDirectory(MAX_PATH, buffer));
  EXPECT_EQ(u"C:\\Users\\u\\Temp\\", Text(buffer));
}

}  // namespace
