/*
 * Writes a PackPlan's image in one pass: each run in file order, zeros filling every gap and the
 * tail, and every byte, zeros included, added to the running checksum as the sink takes it.
 */
#include "core/pack_writer.h"

namespace stubtool {

uint32_t WritePackedImage(const PackPlan& plan, ImageSink& sink) {
  pe::RunningChecksum checksum(plan.checksum_field);
  uint64_t written = 0;
  auto zeros_to = [&](uint64_t offset) {
    checksum.AddZeros(offset - written);
    sink.WriteZeros(offset - written);
  };
  const ImageSink::Take write = [&](const uint8_t* data, size_t size) {
    checksum.Add(data, size);
    sink.Write(data, size);
  };
  for (const ImageRun& run : plan.runs) {
    zeros_to(run.offset);
    if (run.file != nullptr)
      sink.ReadPayload(*run.file, run.size, write);
    else
      write(run.data, (size_t)run.size);
    // The next gap is measured from the end of this run.
    written = run.offset + run.size;
  }
  zeros_to(plan.file_size);
  return checksum.Finish();
}

}  // namespace stubtool
