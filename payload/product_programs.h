// The file names of the two programs the stub runs from the work directory.
// The stub starts them by these names; stubtool's pack checks that a product
// carries both. Macros, so that the stub can widen them (L"" NAME) without a
// C runtime.
#pragma once

#define EXESTUB_SETUP_PROGRAM "PembloUpdaterSetup.exe"
#define EXESTUB_UPDATER_PROGRAM "PembloUpdater.exe"

namespace payload {

constexpr char kSetupProgram[] = EXESTUB_SETUP_PROGRAM;
constexpr char kUpdaterProgram[] = EXESTUB_UPDATER_PROGRAM;

}  // namespace payload
