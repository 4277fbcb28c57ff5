#include "serve/serve_plan.h"

#include <algorithm>

#include "core/refusals.h"
#include "serve/content_digest.h"

namespace stubtool {
namespace {

// Content-Disposition for `name`: a plain quoted name, plus the RFC 8187
// form when it holds bytes beyond printable ASCII.
std::string Disposition(const std::string& name) {
  std::string value = "attachment; filename=\"" + name + "\"";
  bool plain = true;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) return value;
  static const char kHex[] = "0123456789ABCDEF";
  value += "; filename*=UTF-8''";
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (keep) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kHex[c >> 4];
      value += kHex[c & 15];
    }
  }
  return value;
}

}  // namespace

tag::SiteRefusal StampRefusal(const ServedImage& image, tag::TagForm form) {
  return image.refusal != tag::SiteRefusal::kNone ? image.refusal : tag::StampRefusal(image.site, form);
}

std::string EntityTag(const ServedImage& image, bool has_tag, const std::string& tag, tag::TagForm form) {
  // Content only: no device, inode or time, which would differ between
  // origins serving the same file and tell clients about the server's disks.
  std::string etag = "\"" + image.content_digest;
  if (has_tag) {
    etag += "-" + TagDigest(tag);
    // The forms give other bytes: a server switched to the older one must
    // not match what caches hold of the default.
    if (form == tag::TagForm::kPadding) etag += "-p";
  }
  return etag + "\"";
}

std::string CodedEntityTag(const std::string& identity_tag, const Piece& piece) {
  return identity_tag.substr(0, identity_tag.size() - 1) + "-" + CodingName(piece.coding) + "." +
         piece.digest.substr(0, 16) + "\"";
}

void PlanError(int status, const std::string& reason, ResponsePlan* plan) {
  plan->headers.reserve(8);  // what any answer here holds: one allocation
  plan->status = status;
  plan->text = reason + "\n";
  plan->headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  plan->headers.emplace_back("Cache-Control", "no-store");
}

void PlanResponse(const ServedImage& image, const RequestTarget& target, const RequestFields& fields,
                  const ServeRules& rules, ResponsePlan* plan) {
  tag::Span spans[tag::kMaxStampPieces];
  size_t span_count = 1;
  uint64_t size = image.size;
  spans[0] = tag::Span{image.data, image.size};

  if (target.has_tag) {
    const uint8_t* tag_bytes = reinterpret_cast<const uint8_t*>(target.tag.data());
    tag::TagRefusal refused = tag::CheckTagText(tag_bytes, target.tag.size());
    if (refused != tag::TagRefusal::kNone) return PlanError(400, TagRefusalText(refused), plan);
    if (rules.tag_allowed && !rules.tag_allowed(target.tag))
      return PlanError(403, "this server does not issue that tag", plan);
    const tag::SiteRefusal cannot = StampRefusal(image, rules.form);
    if (cannot != tag::SiteRefusal::kNone)
      return PlanError(409, SiteRefusalText(image.name, cannot, image.site, rules.form), plan);
  }

  // The stamp is planned only for an answer that sends the file's bytes
  // (a 304 or 412 needs the entity tag alone), or to splice a coding
  // around. A tag too long for the file is refused only then: no 200 ever
  // gave an entity tag for it that a 304 could match.
  bool stamped = !target.has_tag;
  auto stamp = [&]() -> bool {
    if (stamped) return true;
    const uint8_t* tag_bytes = reinterpret_cast<const uint8_t*>(target.tag.data());
    plan->tail.resize(tag::TagTailCapacity(rules.form, target.tag.size()));
    if (!tag::PlanTagStamp(image.data, image.site, rules.form, tag_bytes, target.tag.size(), plan->tail.data(),
                           &plan->stamp))
      return false;
    span_count = (size_t)tag::StampPieces(image.data, plan->stamp, spans);
    size = plan->stamp.size;
    stamped = true;
    return true;
  };

  // The coding: the best one asked for whose piece is ready, else identity.
  std::vector<Coding> offered = rules.offered;
  std::shared_ptr<const Piece> piece;
  while (rules.piece) {
    const Coding coding = NegotiateCoding(fields.accept_encoding, offered).coding;
    if (coding == Coding::kIdentity) break;
    if (!stamp()) return PlanError(409, StampTooLargeText(image.name), plan);
    piece = rules.piece(image, coding);
    if (piece != nullptr && Splice(spans, span_count, size, *piece, &plan->encoded)) break;
    piece = nullptr;
    plan->piece_missing = true;
    offered.erase(std::find(offered.begin(), offered.end(), coding));
  }
  std::string etag = EntityTag(image, target.has_tag, target.tag, rules.form);
  if (piece != nullptr) {
    plan->coding = piece->coding;
    plan->piece = piece;
    etag = CodedEntityTag(etag, *piece);
    span_count = 3;
    std::copy(plan->encoded.spans, plan->encoded.spans + 3, spans);
    size = plan->encoded.size;
  }
  // Every answer about a file says that it depends on Accept-Encoding, so
  // no cache hands one coding to a client that asked for another.
  const bool varies = !rules.offered.empty();
  plan->headers.reserve(9);  // what any answer here holds: one allocation
  plan->headers.emplace_back("ETag", etag);
  if (varies) plan->headers.emplace_back("Vary", "Accept-Encoding");
  plan->headers.emplace_back("Last-Modified", image.last_modified);
  plan->headers.emplace_back("Cache-Control", rules.cache_control);
  plan->headers.emplace_back("Accept-Ranges", "bytes");

  Preconditions conditions;
  conditions.if_match = fields.if_match;
  conditions.if_none_match = fields.if_none_match;
  conditions.if_modified_since = fields.if_modified_since;
  conditions.if_unmodified_since = fields.if_unmodified_since;
  conditions.if_range = fields.if_range;
  conditions.has_range = fields.range != nullptr;
  const Verdict verdict = EvaluatePreconditions(conditions, Validators{etag, image.modified});
  if (verdict == Verdict::kNotModified) {
    plan->status = 304;
    return;
  }
  if (verdict == Verdict::kPreconditionFailed) {
    plan->headers.clear();
    PlanError(412, "the file has changed since the version the request names", plan);
    plan->headers.emplace_back("ETag", etag);
    if (varies) plan->headers.emplace_back("Vary", "Accept-Encoding");
    return;
  }
  if (!stamp()) {
    plan->headers.clear();
    return PlanError(409, StampTooLargeText(image.name), plan);
  }
  plan->headers.emplace_back("Content-Type", "application/vnd.microsoft.portable-executable");
  plan->headers.emplace_back("Content-Disposition", Disposition(image.name));
  if (plan->coding != Coding::kIdentity) plan->headers.emplace_back("Content-Encoding", CodingName(plan->coding));

  ByteRange range;
  // If-Range names the version the client holds: a range of another one
  // would splice two files, so it is sent whole.
  bool range_applies = fields.range != nullptr && !fields.head && verdict == Verdict::kServe;
  if (range_applies) range = ParseRange(fields.range, size);
  if (range.kind == ByteRange::kUnsatisfiable) {
    plan->headers.clear();
    PlanError(416, "the range lies past the end of the file", plan);
    plan->headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    if (varies) plan->headers.emplace_back("Vary", "Accept-Encoding");
    return;
  }
  uint64_t first = 0, length = size;
  plan->status = 200;
  if (range.kind == ByteRange::kPart) {
    first = range.first;
    length = range.last - range.first + 1;
    plan->status = 206;
    plan->headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" + std::to_string(size));
  }
  plan->body.resize(span_count);
  plan->body.resize(SliceSpans(spans, span_count, first, length, plan->body.data()));
  plan->body_size = length;
}

}  // namespace stubtool
