#include "core/pack_plan.h"

#include <algorithm>
#include <numeric>

#include "core/refusals.h"
#include "payload/payload_name.h"
#include "payload/payload_record.h"
#include "payload/product_programs.h"

namespace stubtool {
namespace {

constexpr uint32_t kCodePage = 1252;

void CheckHeaders(const PeFile& stub) {
  if (stub.directory_rva(pe::kSecurityDirectory) != 0 || stub.directory_size(pe::kSecurityDirectory) != 0)
    throw Error(stub.what() + " is signed: packing would break its signature. Pack the unsigned stub, then sign "
                "the packed installer");
  // A DLL or an object linked with errors given as --stub would pack into
  // an "installer" that never starts.
  const uint16_t characteristics = ReadLe16(stub.data() + stub.headers().nt + pe::kCharacteristicsOffset);
  if ((characteristics & pe::kImageExecutable) == 0 || (characteristics & pe::kImageDll) != 0)
    throw Error(stub.what() + " is not a program (a DLL, or not marked executable): give the stub");
  pe::LayoutRefusal refusal = pe::CheckLayout(stub.data(), stub.size(), stub.headers());
  if (refusal != pe::LayoutRefusal::kNone) throw Error(stub.what() + ": " + LayoutRefusalText(refusal));
}

// Finds the stub's resource section, and the relocation section after it if
// any: the one may grow and the other move up behind it, while everything
// else stays where it is.
void FindMovableSections(const PeFile& stub, PackPlan* plan) {
  const uint32_t rsrc = stub.directory_rva(pe::kResourceDirectory);
  const uint32_t reloc = stub.directory_rva(pe::kRelocationDirectory);
  const std::vector<Section>& sections = stub.sections();
  const int n = (int)sections.size();
  auto holds = [&](int i, uint32_t rva) {
    const Section& s = sections[i];
    return rva != 0 && rva >= s.virtual_address && rva - s.virtual_address < s.virtual_size;
  };
  if (n >= 1 && sections[n - 1].virtual_address == rsrc) {
    plan->resource_section = n - 1;
  } else if (n >= 2 && sections[n - 2].virtual_address == rsrc && holds(n - 1, reloc)) {
    plan->resource_section = n - 2;
    plan->relocation_section = n - 1;
  } else {
    throw Error(stub.what() + ": its resources cannot be rebuilt: the resource section must come last, or "
                "only the relocations may follow it");
  }
  if (stub.size() > stub.end_of_sections())
    throw Error(stub.what() + " carries data after its last section, which packing would lose");
}

void RefusePayload(const PeFile& stub, const std::vector<Resource>& resources) {
  for (const Resource& r : resources) {
    payload::PayloadRecord record;
    if (r.type == ResourceId::Number(kRtRcdata) &&
        payload::ParsePayloadRecord(r.mapped, r.mapped_size, &record) != payload::RecordParse::kNotRecord)
      throw Error(stub.what() + " already carries a payload: pack the plain stub");
  }
}

// Each file as one payload record: its header and name held here, its data
// streamed from the file as the image is written.
void AddPayloadRecords(const std::vector<PackInput>& files, std::vector<Resource>* resources) {
  for (size_t i = 0; i < files.size(); ++i) {
    const PackInput& file = files[i];
    Resource r;
    r.type = ResourceId::Number(kRtRcdata);
    r.name = ResourceId::Number((uint16_t)(kFirstPayloadId + i));
    r.code_page = kCodePage;
    r.bytes.resize(payload::kHeaderSize);
    payload::WritePayloadRecordHeader(r.bytes.data(), file.time_stamp, (uint32_t)file.size, (uint16_t)file.name.size());
    r.bytes.insert(r.bytes.end(), file.name.begin(), file.name.end());
    r.stream = file.path;
    r.stream_size = file.size;
    resources->push_back(std::move(r));
  }
}

// The resource section grows in place to `resources_size`; the relocations
// move up behind it. Every section with raw data starts on a page of the
// file too: a loader maps such a section from the file, and may read any
// other into memory at start-up, which for the resource section means the
// whole payload.
std::vector<SectionPlace> PlaceSections(const PeFile& stub, const PackPlan& plan, uint64_t resources_size) {
  const uint32_t file_alignment = stub.optional_field(pe::kFileAlignmentOffset);
  const uint32_t section_alignment = stub.optional_field(pe::kSectionAlignmentOffset);
  const uint32_t raw_alignment = std::lcm(kPageSize, file_alignment);
  std::vector<SectionPlace> places;
  uint64_t raw_end = stub.size_of_headers();
  for (const Section& s : stub.sections()) {
    SectionPlace place{s.virtual_address, s.virtual_size, 0, s.raw_size};
    if (s.index == plan.resource_section) {
      place.virtual_size = resources_size;
      place.raw_size = AlignUp(resources_size, file_alignment);
    }
    if (s.index == plan.relocation_section) {
      const SectionPlace& resources = places[plan.resource_section];
      place.virtual_address = AlignUp(resources.virtual_address + resources.virtual_size, section_alignment);
    }
    if (place.raw_size != 0) {
      place.raw_offset = AlignUp(raw_end, raw_alignment);
      raw_end = place.raw_offset + place.raw_size;
    }
    places.push_back(place);
  }
  if (raw_end > UINT32_MAX) throw Error(ImageTooLargeText());  // file offsets are 32-bit fields
  return places;
}

void Put32(std::vector<uint8_t>& headers, uint32_t field, uint64_t value) {
  if (value > UINT32_MAX) throw Error(ImageTooLargeText());  // a field of 32 bits
  WriteLe32(headers.data() + field, (uint32_t)value);
}

// The section table's offsets and sizes, the resource directory's size and
// the relocation directory's new address.
void PutSections(const PeFile& stub, const PackPlan& plan, std::vector<uint8_t>& headers) {
  const pe::Headers& h = stub.headers();
  for (size_t i = 0; i < plan.sections.size(); ++i)
    Put32(headers, pe::SectionField(h, (int)i, pe::kSectionRawOffsetOffset), plan.sections[i].raw_offset);
  const SectionPlace& rsrc = plan.sections[plan.resource_section];
  Put32(headers, pe::SectionField(h, plan.resource_section, pe::kSectionVirtualSizeOffset), rsrc.virtual_size);
  Put32(headers, pe::SectionField(h, plan.resource_section, pe::kSectionRawSizeOffset), rsrc.raw_size);
  Put32(headers, pe::DirectoryField(h, pe::kResourceDirectory) + 4, rsrc.virtual_size);
  if (plan.relocation_section < 0) return;
  const SectionPlace& reloc = plan.sections[plan.relocation_section];
  const uint32_t old_address = stub.sections()[plan.relocation_section].virtual_address;
  const uint32_t directory = stub.directory_rva(pe::kRelocationDirectory);
  Put32(headers, pe::SectionField(h, plan.relocation_section, pe::kSectionVirtualAddressOffset), reloc.virtual_address);
  Put32(headers, pe::DirectoryField(h, pe::kRelocationDirectory), reloc.virtual_address + (directory - old_address));
}

std::vector<uint8_t> PlanHeaders(const PeFile& stub, const PackPlan& plan) {
  std::vector<uint8_t> headers(stub.data(), stub.data() + stub.size_of_headers());
  PutSections(stub, plan, headers);
  const pe::Headers& h = stub.headers();
  // The resource or the relocation section is last, and ends the image.
  const SectionPlace& last = plan.sections.back();
  const uint32_t section_alignment = stub.optional_field(pe::kSectionAlignmentOffset);
  const uint64_t size_of_image = AlignUp((uint64_t)last.virtual_address + last.virtual_size, section_alignment);
  // A 32-bit process maps at most 2 GiB: the relocations moved behind the
  // resources count too.
  if (size_of_image > pe::kMaxImageSize) throw Error(ImageTooLargeText());
  Put32(headers, pe::OptionalField(h, pe::kSizeOfImageOffset), size_of_image);
  uint64_t initialized = 0;
  for (const Section& s : stub.sections())
    if (s.characteristics & pe::kSectionInitializedData) initialized += plan.sections[s.index].raw_size;
  Put32(headers, pe::OptionalField(h, pe::kSizeOfInitializedDataOffset), initialized);
  Put32(headers, plan.checksum_field, 0);
  return headers;
}

void AddRun(uint64_t offset, uint64_t size, const uint8_t* data, std::vector<ImageRun>* runs) {
  if (size != 0) runs->push_back({offset, size, data, nullptr});
}

// The resource section's tables, then each resource's bytes at its offset.
void AddResourceRuns(const PackPlan& plan, std::vector<ImageRun>* runs) {
  const ResourceLayout& layout = plan.resource_layout;
  const uint64_t start = plan.sections[plan.resource_section].raw_offset;
  AddRun(start, layout.head.size(), layout.head.data(), runs);
  for (size_t i = 0; i < layout.order.size(); ++i) {
    const Resource& r = *layout.order[i];
    uint64_t at = start + layout.data_offsets[i];
    AddRun(at, r.bytes.size(), r.bytes.data(), runs);
    at += r.bytes.size();
    AddRun(at, r.mapped_size, r.mapped, runs);
    at += r.mapped_size;
    if (r.stream_size != 0) runs->push_back({at, r.stream_size, nullptr, &r.stream});
  }
}

std::vector<ImageRun> PlanRuns(const PeFile& stub, const PackPlan& plan) {
  std::vector<ImageRun> runs;
  AddRun(0, plan.headers.size(), plan.headers.data(), &runs);
  for (const Section& s : stub.sections()) {
    if (s.index == plan.resource_section)
      AddResourceRuns(plan, &runs);
    else
      AddRun(plan.sections[s.index].raw_offset, s.raw_size, stub.data() + s.raw_offset, &runs);
  }
  return runs;
}

uint64_t EndOfSections(const PackPlan& plan) {
  uint64_t end = plan.headers.size();
  for (const SectionPlace& s : plan.sections)
    if (s.raw_size != 0) end = std::max(end, s.raw_offset + s.raw_size);
  return end;
}

}  // namespace

PackPlan PlanPack(const PeFile& stub, const std::vector<PackInput>& files) {
  CheckHeaders(stub);
  PackPlan plan;
  FindMovableSections(stub, &plan);
  plan.resources = ReadResources(stub);
  RefusePayload(stub, plan.resources);
  AddPayloadRecords(files, &plan.resources);
  const uint32_t rsrc_address = stub.sections()[plan.resource_section].virtual_address;
  plan.resource_layout = LayOutResources(plan.resources, rsrc_address);
  plan.sections = PlaceSections(stub, plan, plan.resource_layout.size);
  plan.checksum_field = pe::OptionalField(stub.headers(), pe::kCheckSumOffset);
  plan.headers = PlanHeaders(stub, plan);
  plan.runs = PlanRuns(stub, plan);
  plan.file_size = EndOfSections(plan);
  return plan;
}

std::vector<std::string> MissingPrograms(const std::vector<PackInput>& inputs) {
  std::vector<std::string> missing;
  for (const char* program : {payload::kSetupProgram, payload::kUpdaterProgram}) {
    const std::string key = payload::FoldedName(std::string(program));
    if (std::none_of(inputs.begin(), inputs.end(),
                     [&](const PackInput& in) { return payload::FoldedName(in.name) == key; }))
      missing.push_back(program);
  }
  return missing;
}

}  // namespace stubtool
