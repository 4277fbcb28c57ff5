/*
 * Turns a raw request target into a RequestTarget before any file is touched. ParseTarget strips
 * an absolute form's scheme and authority, splits the path from the query and fragment, and routes
 * the two fixed names. It then percent-decodes and checks the one-segment file name, and finally
 * scans the query for at most one tag field. PercentDecode is shared by the name, each query key
 * and the tag value, and IsServableName holds the name rules. A failure before the query leaves
 * kind at kNotFound with an empty name, while a query failure gives kBadQuery with a reason.
 */
#include "serve/serve_request.h"

#include "serve/conditional.h"
#include "serve/http_text.h"

namespace stubtool {
namespace {

// Returns -1 for any byte that is not a hex digit, which PercentDecode treats as a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsServableName(const std::string& name) {
  // The target "/" gives an empty name; the leading-dot test also refuses "." and "..".
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || c == '"') return false;
  return true;
}

}  // namespace

bool PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // The run up to the next escape, whole: a long tag is mostly plain.
      size_t next = text.find('%', i);
      if (next == std::string_view::npos) next = text.size();
      out->append(text.data() + i, next - i);
      // The loop's ++i lands on the '%' or ends the loop. For "ab%41": next=2, "ab" is appended,
      // i=1, then ++i gives 2.
      i = next - 1;
      continue;
    }
    // An escape needs '%' and two digits, so a trailing "%4" fails.
    if (text.size() - i < 3) return false;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // For example "%2F" gives 2*16+15 = 47, which is '/'.
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

RequestTarget ParseTarget(std::string_view target) {
  RequestTarget result;
  // The absolute form a proxy sends: its scheme and authority name this
  // server, the rest is the target as usual.
  std::string_view scheme = target.substr(0, target.find("://"));
  if (scheme.size() < target.size() && (EqualsIgnoringCase(scheme, "http") || EqualsIgnoringCase(scheme, "https"))) {
    target.remove_prefix(scheme.size() + 3);
    size_t path = target.find_first_of("/?#");
    target.remove_prefix(path == std::string_view::npos ? target.size() : path);
    if (target.empty() || target[0] != '/') return result;
  }
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);

  if (path.empty() || path[0] != '/') return result;
  path.remove_prefix(1);
  // These are matched before decoding, so "/%68ealthz" goes on as a file named "healthz".
  if (path == "healthz" || path == "metrics") {
    result.kind = path == "healthz" ? RequestTarget::kHealth : RequestTarget::kMetrics;
    return result;
  }
  if (!PercentDecode(path, &result.name) || !IsServableName(result.name)) {
    result.name.clear();
    return result;
  }

  size_t fields = 0;
  while (!query.empty()) {
    // Counted before the field is read, so empty fields from "&&" count too. A trailing '&' adds
    // none.
    if (++fields > kMaxQueryFields) {
      result.kind = RequestTarget::kBadQuery;
      result.reason = "the query holds more than " + std::to_string(kMaxQueryFields) + " fields";
      return result;
    }
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t equals = field.find('=');
    std::string key;
    // Keys are decoded, so "t%61g" is a tag. A key whose escape is malformed is skipped, not
    // refused.
    if (!PercentDecode(field.substr(0, equals), &key) || key != "tag") continue;
    if (result.has_tag) {
      result.kind = RequestTarget::kBadQuery;
      result.reason = "the query holds more than one tag";
      return result;
    }
    result.has_tag = true;
    // A bare "tag" with no '=' sets has_tag with an empty tag.
    std::string_view value = equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    if (!PercentDecode(value, &result.tag)) {
      result.kind = RequestTarget::kBadQuery;
      result.reason = "the tag's percent-encoding is malformed";
      return result;
    }
  }
  // Set only once the whole query has been read without refusal.
  result.kind = RequestTarget::kFile;
  return result;
}

bool IfNoneMatchMatches(std::string_view header, std::string_view etag) {
  return EntityTagListMatches(header, etag, false);
}

}  // namespace stubtool
