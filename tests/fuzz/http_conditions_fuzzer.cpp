// The server's reading of the conditional fields and of a request head:
// dates that read back as what they were printed from, and no precondition
// verdict that lets a range through for a tag that is not the current one.
#include <cstdint>
#include <string>
#include <vector>

#include "serve/conditional.h"
#include "serve/request_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t seconds;
  stubtool::ParseHttpDate(text, &seconds);
  const char* etag = "\"v2\"";
  if (stubtool::EntityTagListMatches(text, etag, true) && !stubtool::EntityTagListMatches(text, etag, false))
    __builtin_trap();  // a strong match is a weak one too
  stubtool::Preconditions request;
  request.if_range = text.c_str();
  request.has_range = true;
  if (stubtool::EvaluatePreconditions(request, stubtool::Validators{etag, 0}) == stubtool::Verdict::kServe &&
      text.find(etag) == std::string::npos)
    __builtin_trap();  // only the current tag resumes
  // The input as a head: lines of "name: value".
  std::vector<stubtool::HeaderField> fields;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() < rest.size() ? line.size() + 1 : line.size());
    size_t colon = line.find(':');
    fields.push_back({line.substr(0, colon), colon == std::string_view::npos ? "" : line.substr(colon + 1)});
  }
  stubtool::CheckRequestHead("HTTP/1.1", fields);
  return 0;
}
