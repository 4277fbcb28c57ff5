// pack's plan over stub shapes built here: each planned image, written into
// memory, keeps the layout rules and reads back the stub's resources and the
// payload; a stub or payload the plan cannot take is refused from the plan
// alone, before anything is read or written.
#include <gtest/gtest.h>

#include <functional>

#include "core/pack_plan.h"
#include "tests/unit/packed_image_check.h"
#include "tests/unit/stub_builder.h"

namespace {

using stub_builder::Leaf;
using stub_builder::Number;
using stub_builder::Role;
using stub_builder::SectionShape;
using stub_builder::StubShape;
using stub_builder::Text;
using stubtool::PackInput;
using stubtool::PackPlan;
using stubtool::PeFile;

constexpr uint32_t kCode = 0x60000020;          // code, execute, read
constexpr uint32_t kData = 0xC0000040;          // initialized data, read, write
constexpr uint32_t kReadOnly = 0x40000040;      // initialized data, read
constexpr uint32_t kUninitialized = 0xC0000080;
constexpr uint32_t kDiscardable = 0x42000040;   // initialized data, discardable, read

SectionShape Code(uint32_t raw_size) { return {".text", Role::kPlain, raw_size, raw_size - 3, kCode}; }
SectionShape Data(const char* name, uint32_t raw_size) { return {name, Role::kPlain, raw_size, 0, kData}; }
SectionShape Bss() { return {".bss", Role::kPlain, 0, 0x1400, kUninitialized}; }
SectionShape Resources() { return {".rsrc", Role::kResources, 0, 0, kReadOnly}; }
SectionShape Relocations(uint32_t raw_size = 0x200) {
  return {".reloc", Role::kRelocations, raw_size, 0xD4, kDiscardable};
}

// Numbered and named types and names, several languages under one name, in
// no particular order: the builder sorts them.
std::vector<Leaf> StubResources() {
  return {
      {Number(24), Number(1), 0, 1252, "<assembly manifestVersion=\"1.0\"/>"},
      {Number(3), Number(2), 0, 0, std::string(40, '\x22')},
      {Number(3), Number(1), 0, 0, std::string(296, '\x11')},
      {Number(6), Number(29), 0x409, 1200, "strings, English"},
      {Number(6), Number(29), 0, 1200, "strings, neutral"},
      {Text(u"MYTYPE"), Text(u"ALPHA"), 0, 0, "a named thing"},
      {Text(u"MYTYPE"), Number(12), 0, 0, "a numbered thing of a named type"},
      {Number(10), Text(u"HELLO"), 0, 0, "plain data, no record"},
      {Number(10), Number(5), 0, 0, ""},
  };
}

StubShape Shape(std::vector<SectionShape> sections, uint32_t file_alignment = 0x200,
                uint32_t section_alignment = 0x1000) {
  return {file_alignment, section_alignment, std::move(sections), StubResources()};
}

// Names, sizes and times only: no file is ever opened.
std::vector<PackInput> Payload() {
  const uint64_t time = 133000000000000000ull;
  return {{"setup.exe", "in/setup.exe", 5000, time},
          {"empty.txt", "in/empty.txt", 0, time},
          {"odd.bin", "in/odd.bin", 4097, time + 1},
          {"b", "in/b", 1, time}};
}

struct ShapeRow {
  const char* name;
  StubShape shape;
};
void PrintTo(const ShapeRow& row, std::ostream* out) { *out << row.name; }

const ShapeRow kShapes[] = {
    {"like_the_stub", Shape({Code(0xE00), Data(".rdata", 0x400), Data(".idata", 0x600), Resources(), Relocations()})},
    {"resources_last_no_relocations", Shape({Code(0x1000), Data(".data", 0x200), Resources()})},
    {"only_resources", Shape({Resources()})},
    {"sections_without_raw_data",
     Shape({Code(0x600), Bss(), Data(".data", 0x200), {".tls", Role::kPlain, 0, 0x20, kData}, Resources(),
            Relocations()})},
    {"relocations_without_raw_data", Shape({Code(0x600), Data(".data", 0x200), Resources(), Relocations(0)})},
    {"file_alignment_1024", Shape({Code(0xC00), Data(".data", 0x400), Resources(), Relocations(0x400)}, 0x400)},
    {"file_alignment_4096", Shape({Code(0x1000), Data(".data", 0x1000), Resources(), Relocations(0x1000)}, 0x1000)},
    {"file_alignment_65536",
     Shape({Code(0x10000), Bss(), Resources(), Relocations(0x10000)}, 0x10000, 0x10000)},
    {"section_alignment_512", Shape({Code(0x600), Data(".data", 0x200), Resources(), Relocations()}, 0x200, 0x200)},
};

class PlanShape : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(PlanShape, TheWrittenImageKeepsTheLayoutRulesAndReadsBack) {
  const std::vector<uint8_t> stub = stub_builder::BuildStub(GetParam().shape);
  const PeFile pe(stub.data(), stub.size(), "stub");
  ASSERT_EQ(pe::LayoutRefusal::kNone, pe::CheckLayout(pe.data(), pe.size(), pe.headers())) << "the built stub";
  const PackPlan plan = stubtool::PlanPack(pe, Payload());
  EXPECT_EQ("", packed_image::CheckRuns(plan));
  const std::vector<uint8_t> image = packed_image::WriteToMemory(plan);
  EXPECT_EQ(plan.file_size, image.size());
  EXPECT_EQ("", packed_image::CheckPackedImage(stub, Payload(), image));
  // The checksum does not depend on how the files are handed over: an odd
  // piece puts every other piece on an odd offset.
  EXPECT_TRUE(image == packed_image::WriteToMemory(plan, 3)) << "written in pieces of 3 bytes";
}

TEST_P(PlanShape, NoPayloadGivesTheStubsResourcesAlone) {
  const std::vector<uint8_t> stub = stub_builder::BuildStub(GetParam().shape);
  const PeFile pe(stub.data(), stub.size(), "stub");
  const std::vector<uint8_t> image = packed_image::WriteToMemory(stubtool::PlanPack(pe, {}));
  EXPECT_EQ("", packed_image::CheckPackedImage(stub, {}, image));
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlanShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeRow>& row) { return std::string(row.param.name); });

// An empty resource lies where the data before it ends: when it sorts last
// and the section ends on a FileAlignment boundary, that is the section's
// very end, and it still reads back.
TEST(PlanPack, EmptyResourceAtTheSectionsEndReadsBack) {
  StubShape shape = Shape({Code(0x200), Resources(), Relocations()});
  shape.resources.push_back({Number(24), Number(9), 0, 0, ""});  // RT_MANIFEST sorts after the records
  shape.resources.push_back({Number(6), Number(1), 0, 0, ""});    // its size picks where the section ends
  int at_the_end = 0;
  for (uint32_t filler = 0; filler < 512; filler += 8) {
    shape.resources.back().data.assign(filler, 'f');
    const std::vector<uint8_t> stub = stub_builder::BuildStub(shape);
    const PeFile pe(stub.data(), stub.size(), "stub");
    const PackPlan plan = stubtool::PlanPack(pe, Payload());
    at_the_end += plan.resource_layout.size % 512 == 0;
    ASSERT_EQ("", packed_image::CheckPackedImage(stub, Payload(), packed_image::WriteToMemory(plan)))
        << "filler " << filler;
  }
  EXPECT_EQ(1, at_the_end) << "sections that end on a boundary";
}

// A payload of 1.5 GiB is planned from its size alone; the planned headers
// keep the rules, read over the planned size without the data behind them.
TEST(PlanPack, LargePayloadIsPlannedWithoutItsBytes) {
  const std::vector<uint8_t> stub = stub_builder::BuildStub(kShapes[0].shape);
  const PeFile pe(stub.data(), stub.size(), "stub");
  const PackPlan plan = stubtool::PlanPack(pe, {{"big.bin", "in/big.bin", 0x60000000, 0}});
  EXPECT_EQ("", packed_image::CheckRuns(plan));
  const PeFile headers(plan.headers.data(), plan.file_size, "the planned headers");
  EXPECT_EQ("", packed_image::CheckLayout(pe, headers));
  EXPECT_GT(plan.file_size, 0x60000000u);
}

std::vector<uint8_t> Patched(std::vector<uint8_t> image, const std::function<void(std::vector<uint8_t>&)>& patch) {
  patch(image);
  return image;
}

uint32_t Directory(int index) {
  return stub_builder::kNt + pe::kOptionalHeaderOffset + pe::kDataDirectoryOffset + index * pe::kDataDirectorySize;
}

std::vector<uint8_t> Packed(const std::vector<uint8_t>& stub) {
  const PeFile pe(stub.data(), stub.size(), "stub");
  return packed_image::WriteToMemory(stubtool::PlanPack(pe, Payload()));
}

struct RefusalRow {
  const char* name;
  std::vector<uint8_t> stub;
  std::vector<PackInput> files;
  const char* message;
};

std::vector<RefusalRow> Refusals() {
  const std::vector<uint8_t> plain = stub_builder::BuildStub(kShapes[0].shape);
  StubShape taken = kShapes[0].shape;
  taken.resources.push_back({Number(10), Number(1000), 0, 0, "where the first record goes"});
  return {
      {"data_after_the_resources", stub_builder::BuildStub(Shape({Code(0x200), Resources(), Data(".data", 0x200)})),
       Payload(), "the resource section must come last, or only the relocations may follow it"},
      {"data_after_the_relocations",
       stub_builder::BuildStub(Shape({Code(0x200), Resources(), Relocations(), Data(".data", 0x200)})), Payload(),
       "the resource section must come last"},
      {"signed", Patched(plain, [](auto& b) { stub_builder::Put32(b, Directory(pe::kSecurityDirectory) + 4, 8); }),
       Payload(), "is signed"},
      {"a_dll", Patched(plain, [](auto& b) { b[stub_builder::kNt + pe::kCharacteristicsOffset + 1] |= 0x20; }),
       Payload(), "is not a program"},
      {"data_after_the_last_section", Patched(plain, [](auto& b) { b.resize(b.size() + 1); }), Payload(),
       "carries data after its last section"},
      {"packed_already", Packed(plain), Payload(), "already carries a payload"},
      {"a_resource_where_a_record_goes", stub_builder::BuildStub(taken), Payload(),
       "two resources share type 10, name 1000 and language 0"},
      {"a_payload_of_4_gib", plain, {{"big.bin", "in/big.bin", 0xFFFFFFFF, 0}},
       "the payload is too large for a 32-bit image"},
      {"payloads_past_2_gib", plain,
       {{"a.bin", "in/a.bin", 0x40000000, 0}, {"b.bin", "in/b.bin", 0x40000000, 0}},
       "the payload is too large for a 32-bit image"},
  };
}

TEST(PlanPack, RefusesWhatItCannotPack) {
  for (const RefusalRow& row : Refusals()) {
    SCOPED_TRACE(row.name);
    std::string refusal;
    try {
      const PeFile pe(row.stub.data(), row.stub.size(), "stub.exe");
      stubtool::PlanPack(pe, row.files);
    } catch (const stubtool::Error& e) {
      refusal = e.what();
    }
    EXPECT_NE(std::string::npos, refusal.find(row.message)) << "refused with: " << refusal;
  }
}

}  // namespace
