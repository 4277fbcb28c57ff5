// What the server answers to one request for one mapped file: the status,
// the headers and the body as spans of the mapping and of the plan's own
// O(tag) bytes. No sockets and no files here; the HTTP library only moves
// what the plan says.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include "serve/conditional.h"
#include "serve/encoding.h"
#include "serve/http_range.h"
#include "serve/serve_request.h"
#include "serve/splice.h"
#include "tag/tag_stamp.h"

namespace stubtool {

// One served file as mapped: its bytes, where a tag goes in it (or why it
// cannot carry one), and what identifies this version of it.
struct ServedImage {
  std::string name;
  const uint8_t* data = nullptr;
  size_t size = 0;
  tag::SiteRefusal refusal = tag::SiteRefusal::kNotPe32;  // for any tag (tag::FindTagSite)
  tag::TagSite site{};
  std::string identity;       // changes with any new version of the file
  std::string content_digest; // of the bytes (ContentDigest): the entity tag's part
  std::string last_modified;  // an HTTP date
  int64_t modified = 0;       // the same, in seconds since the epoch
};

// The request fields that shape the answer; absent fields are null. A
// field sent on several lines comes joined with ", ".
struct RequestFields {
  bool head = false;
  const char* range = nullptr;
  const char* if_match = nullptr;
  const char* if_none_match = nullptr;
  const char* if_modified_since = nullptr;
  const char* if_unmodified_since = nullptr;
  const char* if_range = nullptr;
  const char* accept_encoding = nullptr;
};

struct ServeRules {
  std::string cache_control;  // of a file; refusals are never kept
  tag::TagForm form = tag::TagForm::kCertificate;  // of the tags stamped
  // Whether a deployment issues this tag (full match); null allows any.
  std::function<bool(const std::string&)> tag_allowed;
  // The codings offered, in order of preference (identity left out), and
  // the ready piece of a file version in one (null when none is ready: the
  // response is then identity, or another coding asked for).
  std::vector<Coding> offered;
  std::function<std::shared_ptr<const Piece>(const ServedImage&, Coding)> piece;
};

struct ResponsePlan {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;        // the body of an error: one line
  std::vector<tag::Span> body;  // the body of a file: into the image and `tail`
  uint64_t body_size = 0;
  // The stamp's own bytes, which `body` points into: a plan is filled in
  // place and never moved.
  std::vector<uint8_t> tail;
  tag::TagStamp stamp{};
  // A coded body: the piece it holds and the bytes around it.
  Coding coding = Coding::kIdentity;
  std::shared_ptr<const Piece> piece;
  EncodedBody encoded;
  // A coding was asked for but no piece of it was ready.
  bool piece_missing = false;

  ResponsePlan() = default;
  ResponsePlan(const ResponsePlan&) = delete;
  ResponsePlan& operator=(const ResponsePlan&) = delete;
};

// Why `image` cannot take a tag in `form`, or kNone.
tag::SiteRefusal StampRefusal(const ServedImage& image, tag::TagForm form);

// The strong entity tag of `image` stamped with `tag` in `form` (has_tag
// false: as it is): the file's content digest, and the tag's digest after a
// dash, then "-p" for the padding form.
std::string EntityTag(const ServedImage& image, bool has_tag, const std::string& tag, tag::TagForm form);

// The entity tag of the same response coded with `piece`: the coding and
// the digest of the piece's bytes after the identity tag's parts, so that
// origins whose compressors differ never share one.
std::string CodedEntityTag(const std::string& identity_tag, const Piece& piece);

// Plans the answer to a GET or HEAD of `image` (target.kind == kFile).
void PlanResponse(const ServedImage& image, const RequestTarget& target, const RequestFields& fields,
                  const ServeRules& rules, ResponsePlan* plan);

// An error answer: `status` with `reason` as its one-line body.
void PlanError(int status, const std::string& reason, ResponsePlan* plan);

}  // namespace stubtool
