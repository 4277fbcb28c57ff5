#include "system/work_directory_security.h"

// A self-relative SECURITY_DESCRIPTOR followed by its DACL. Little-endian;
// SID identifier authorities are big-endian.
extern const BYTE kWorkDirectoryDescriptor[92] = {
    // Revision 1; control SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT.
    0x01, 0x00, 0x04, 0x90,
    // No owner, group or SACL (the creator's token supplies the owner); DACL at 20.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    // ACL revision 2, 72 bytes, 3 ACEs.
    0x02, 0x00, 72, 0, 3, 0, 0, 0,
    // Each ACE: ACCESS_ALLOWED, inherited by files and directories inside
    // (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), size, FILE_ALL_ACCESS, SID.
    0x00, 0x03, 20, 0, 0xFF, 0x01, 0x1F, 0x00,  // S-1-5-18: SYSTEM
    0x01, 0x01, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    0x00, 0x03, 24, 0, 0xFF, 0x01, 0x1F, 0x00,  // S-1-5-32-544: Administrators
    0x01, 0x02, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
    0x00, 0x03, 20, 0, 0xFF, 0x01, 0x1F, 0x00,  // S-1-3-4: OWNER RIGHTS, the directory's owner
    0x01, 0x01, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0,
};

void InitializeWorkDirectorySecurity(SECURITY_ATTRIBUTES* attributes) {
  attributes->nLength = sizeof(*attributes);
  attributes->lpSecurityDescriptor = const_cast<BYTE*>(kWorkDirectoryDescriptor);  // only read
  attributes->bInheritHandle = FALSE;
}
