#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/fake/fake_win32.h"
#include "tests/unit/record_bytes.h"

using fake::Text;
using fake::W;

// Seeded before a call so a test sees whether the code set, kept or
// restored the last error.
constexpr DWORD kSentinel = 0xdeadbeef;


class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }

  // Nothing the code acquired may outlive the call under test.
  static void ExpectNothingHeld() {
    EXPECT_EQ(0, fake::OpenHandles()) << "handles left open";
    EXPECT_EQ(0, fake::LoadedModules()) << "modules left loaded";
    EXPECT_EQ(0, fake::MappedViews()) << "views left mapped";
    EXPECT_EQ(0, fake::HeapBlocks()) << "heap blocks left allocated";
    EXPECT_EQ(0, fake::LiveWindows()) << "windows left alive";
  }
};
