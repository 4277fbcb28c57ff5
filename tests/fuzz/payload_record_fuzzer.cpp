// The payload record parser on arbitrary resource bytes, as the stub's
// extractor and stubtool's show and extract use it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "payload/payload_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  payload::PayloadRecord record;
  if (payload::ParsePayloadRecord(exact.data(), exact.size(), &record) != payload::RecordParse::kRecord) return 0;
  // What the extractor does next: copy the name into its 260-byte buffer.
  char name[payload::kMaxNameLength + 1] = {};
  std::memcpy(name, record.name, record.name_length);
  if (payload::IsPlainFileName(name) && (std::strchr(name, '\\') || std::strchr(name, '/'))) __builtin_trap();
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < record.data_size; i += 4096) sink ^= record.data[i];
  if (record.data_size) sink ^= record.data[record.data_size - 1];
  (void)sink;
  return 0;
}
