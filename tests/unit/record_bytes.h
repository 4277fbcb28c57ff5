// Payload records for tests, made by the record format's own writer.
#pragma once

#include <stdint.h>

#include <string>

#include "payload/payload_record.h"

// The bytes of a payload record carrying `data` under `name`.
inline std::string RecordBytes(const std::string& name, const std::string& data, uint64_t time_stamp = 0) {
  uint8_t header[payload::kHeaderSize];
  payload::WritePayloadRecordHeader(header, time_stamp, (uint32_t)data.size(), (uint16_t)name.size());
  return std::string(reinterpret_cast<char*>(header), sizeof(header)) + name + data;
}
