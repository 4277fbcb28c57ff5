// pack's plan and writer over a stub shape and a payload list drawn from the
// input: every plan is either refused as too large for a 32-bit image (and
// only when it is) or keeps the layout rules; one small enough is written
// into memory and must read back the stub's resources and its own records.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/refusals.h"
#include "tests/unit/packed_image_check.h"
#include "tests/unit/stub_builder.h"

namespace {

using stub_builder::Role;

// The input from the front, a byte at a time; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    const uint16_t low = Byte();
    return (uint16_t)(low | Byte() << 8);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A string of up to 5 characters (any UTF-16 unit) when the first byte's top
// bit is set, else a number below 128: payload records (1000 on) never clash.
stub_builder::Id DrawId(Input& in) {
  const uint8_t first = in.Byte();
  if ((first & 0x80) == 0) return stub_builder::Number(first);
  std::u16string text;
  for (int i = 0; i < (first & 0x7F) % 6; ++i) text.push_back((char16_t)in.Word());
  return stub_builder::Text(text);
}

// Its data one repeated byte: never a payload record's magic.
stub_builder::Leaf DrawLeaf(Input& in) {
  stub_builder::Leaf leaf;
  leaf.type = DrawId(in);
  leaf.name = DrawId(in);
  leaf.language = in.Word();
  leaf.code_page = in.Byte() * 5u;
  const uint8_t length = in.Byte();
  leaf.data.assign(length % 64, (char)('a' + length % 26));
  return leaf;
}

const uint32_t kKinds[] = {0x60000020, 0xC0000040, 0xC0000080};  // code, data, uninitialized

// Plain sections, the resource section, the relocations perhaps.
stub_builder::StubShape DrawShape(Input& in) {
  stub_builder::StubShape shape;
  const int file_shift = 9 + in.Byte() % 8;
  shape.file_alignment = 1u << file_shift;
  shape.section_alignment = 1u << std::max(file_shift, 9 + in.Byte() % 8);
  const uint8_t flags = in.Byte();
  for (int i = 0; i < (flags >> 1) % 8; ++i) {
    // Never more raw data than virtual size, as linkers make them: SectionAt
    // would take the surplus for the start of the next section.
    const uint32_t raw = (in.Byte() % 16) * 0x100u;
    const uint8_t extra = in.Byte();
    shape.sections.push_back({"s" + std::to_string(i), Role::kPlain, raw, raw + extra * 8u, kKinds[extra % 3]});
  }
  shape.sections.push_back({".rsrc", Role::kResources, 0, 0, 0x40000040});
  if (flags & 1) {
    const uint8_t reloc = in.Byte();
    shape.sections.push_back({".reloc", Role::kRelocations, (reloc % 4) * 0x100u, 0x40, 0x42000040});
    shape.relocation_directory = (reloc >> 2) % 0x30;
    shape.relocation_size = 8;
  }
  for (int i = in.Byte() % 12; i > 0; --i) shape.resources.push_back(DrawLeaf(in));
  return shape;
}

// Up to 7 files; a size with the top bit of its first byte set is large
// (up to 4 GiB), and is planned but never written.
std::vector<stubtool::PackInput> DrawFiles(Input& in) {
  std::vector<stubtool::PackInput> files;
  for (int i = in.Byte() % 8; i > 0; --i) {
    stubtool::PackInput file;
    for (int k = 1 + in.Byte() % 12; k > 0; --k) file.name.push_back((char)('a' + in.Byte() % 26));
    file.path = "in/" + std::to_string(files.size());
    const uint8_t mode = in.Byte();
    const uint16_t low = in.Word();
    file.size = (mode & 0x80) ? (uint64_t)(mode & 0x7F) << 25 | low : (uint64_t)mode * 37 + low % 256;
    file.time_stamp = in.Byte() * 0x0101010101010101ull;
    files.push_back(file);
  }
  return files;
}

// Says which rule broke before it stops.
void Check(const std::string& failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "%s\n", failure.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::vector<uint8_t> stub_bytes = stub_builder::BuildStub(DrawShape(in));
  const std::vector<stubtool::PackInput> files = DrawFiles(in);
  const size_t piece = 1 + in.Byte() * 13u;
  uint64_t payload = 0;
  for (const stubtool::PackInput& file : files) payload += file.size;
  try {
    const stubtool::PeFile stub(stub_bytes.data(), stub_bytes.size(), "stub");
    const stubtool::PackPlan plan = stubtool::PlanPack(stub, files);
    Check(packed_image::CheckRuns(plan));
    if (payload > (1u << 20)) {
      // Only the headers are read, over the planned size.
      Check(packed_image::CheckLayout(stub, stubtool::PeFile(plan.headers.data(), plan.file_size, "the plan")));
      return 0;
    }
    const std::vector<uint8_t> image = packed_image::WriteToMemory(plan, piece);
    if (image.size() != plan.file_size) Check("the image is not the planned size");
    Check(packed_image::CheckPackedImage(stub_bytes, files, image));
  } catch (const stubtool::Error& e) {
    if (std::string(e.what()) != stubtool::ImageTooLargeText() || payload < 0x70000000)
      Check(std::string("refused: ") + e.what());
  }
  return 0;
}
