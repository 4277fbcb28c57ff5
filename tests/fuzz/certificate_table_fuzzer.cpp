// The certificate-table locator and the stamp plan on arbitrary file bytes:
// the plan sees a tag exactly where the readers read one, and every file it
// accepts keeps the stamp's properties in both forms (stamp_properties.h).
#include <cstdint>
#include <vector>

#include "tag/installer_tag_format.h"
#include "stamp_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  tag::CertificateTable table;
  const bool located = tag::LocateCertificateTable(exact.data(), exact.size(), &table);
  const uint8_t* entry = tag::FindCertificateTable(exact.data(), exact.size());
  if (entry != nullptr && (!located || entry != exact.data() + table.offset)) __builtin_trap();
  tag::TagSite site;
  tag::StoredTag found;
  const bool read = tag::ReadTag(exact.data(), exact.size(), &found) != tag::TagRead::kNone;
  if (tag::FindTagSite(exact.data(), exact.size(), &site) == tag::SiteRefusal::kNone &&
      (!located || site.table != table.offset || site.has_tag != read || (read && site.tag_form != found.form)))
    __builtin_trap();
  fuzz::CheckStampProperties(exact);
  return 0;
}
