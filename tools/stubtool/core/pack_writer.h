// Writes a planned packed image in one pass: each input read once, its
// bytes summed for the checksum from the same buffer they are written from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/pack_plan.h"

namespace stubtool {

// Where a packed image's bytes go, in file order, and where its payload
// files' bytes come from: an output file and the files themselves, or
// memory.
class ImageSink {
 public:
  using Take = std::function<void(const uint8_t* data, size_t size)>;

  virtual ~ImageSink() = default;
  virtual void Write(const uint8_t* data, size_t size) = 0;
  virtual void WriteZeros(uint64_t count) = 0;
  // Hands the `size` bytes of the payload file `path` to `take`, piece by
  // piece; throws Error when it cannot give exactly `size` bytes.
  virtual void ReadPayload(const std::filesystem::path& path, uint64_t size, const Take& take) = 0;
};

// Writes `plan`'s image to `sink` and returns its checksum, for the caller
// to put at plan.checksum_field (written as zero).
uint32_t WritePackedImage(const PackPlan& plan, ImageSink& sink);

}  // namespace stubtool
