#pragma once

#include "win32.h"

// The security of a new work directory: a protected DACL (nothing inherited
// from the temporary directory, which other users may write to when the stub
// runs as SYSTEM) that gives full control to SYSTEM, the Administrators group
// and the directory's owner, the user who creates it. Files made inside
// inherit the same.
extern const BYTE kWorkDirectoryDescriptor[92];

// Security attributes that carry kWorkDirectoryDescriptor.
void InitializeWorkDirectorySecurity(SECURITY_ATTRIBUTES* attributes);
