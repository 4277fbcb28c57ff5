#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_win32.h"
#include "payload_record.h"

using fake::Text;
using fake::W;

// Seeded before a call so a test sees whether the code set, kept or
// restored the last error.
constexpr DWORD kSentinel = 0xdeadbeef;

// The bytes of a payload record carrying `data` under `name`.
inline std::string RecordBytes(const std::string& name, const std::string& data, uint64_t time_stamp = 0) {
  uint8_t header[payload::kHeaderSize];
  payload::WritePayloadRecordHeader(header, time_stamp, (uint32_t)data.size(), (uint16_t)name.size());
  return std::string(reinterpret_cast<char*>(header), sizeof(header)) + name + data;
}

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
