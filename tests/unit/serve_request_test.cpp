// The server's pure parts: the request target, the Range header, slicing a
// stamped file's pieces, and the answer planned for one request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serve/content_digest.h"
#include "serve/http_range.h"
#include "tests/unit/pe_image.h"
#include "serve/serve_plan.h"
#include "serve/serve_request.h"

namespace stubtool {
namespace {

TEST(ServeRequestTest, TargetsAndWhatTheyAskFor) {
  struct Case {
    const char* target;
    RequestTarget::Kind kind;
    const char* name;
    bool has_tag;
    std::string tag;
  };
  // Only a single name straight under the root is a file: a slash or backslash, even encoded, a
  // leading dot, a zero byte, a line break, a double quote or a broken escape gives not found. In
  // the query, escapes decode in field names and values, a plus stays a plus, a tag with no '=' is
  // an empty tag, and a fragment is dropped. An absolute target keeps just its path for http and
  // https in any letter case.
  const Case cases[] = {
      {"/setup.exe", RequestTarget::kFile, "setup.exe", false, ""},
      {"/setup.exe?tag=brand%3DX%26lang%3Den", RequestTarget::kFile, "setup.exe", true, "brand=X&lang=en"},
      {"/setup.exe?v=2&tag=a+b%2Bc&x", RequestTarget::kFile, "setup.exe", true, "a+b+c"},
      {"/setup.exe?tag=", RequestTarget::kFile, "setup.exe", true, ""},
      {"/setup.exe?tag", RequestTarget::kFile, "setup.exe", true, ""},
      {"/setup.exe?t%61g=x", RequestTarget::kFile, "setup.exe", true, "x"},
      {"/setup.exe?tag=a%00b", RequestTarget::kFile, "setup.exe", true, std::string("a\0b", 3)},
      {"/my%20setup.exe", RequestTarget::kFile, "my setup.exe", false, ""},
      {"/setup.exe?tag=x#frag", RequestTarget::kFile, "setup.exe", true, "x"},
      {"/healthz", RequestTarget::kHealth, "", false, ""},
      {"/metrics", RequestTarget::kMetrics, "", false, ""},
      {"/metrics?x=1", RequestTarget::kMetrics, "", false, ""},
      {"http://origin.example/setup.exe?tag=a", RequestTarget::kFile, "setup.exe", true, "a"},
      {"HTTPS://origin.example:8443/setup.exe", RequestTarget::kFile, "setup.exe", false, ""},
      {"http://origin.example/healthz", RequestTarget::kHealth, "", false, ""},
      {"http://origin.example", RequestTarget::kNotFound, "", false, ""},
      {"http://origin.example?tag=a", RequestTarget::kNotFound, "", false, ""},
      {"ftp://origin.example/setup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/setup.exe?tag=%4", RequestTarget::kBadQuery, "setup.exe", true, ""},
      {"/setup.exe?tag=%g0", RequestTarget::kBadQuery, "setup.exe", true, ""},
      {"/setup.exe?tag=a&tag=b", RequestTarget::kBadQuery, "setup.exe", true, "a"},
      {"/", RequestTarget::kNotFound, "", false, ""},
      {"", RequestTarget::kNotFound, "", false, ""},
      {"setup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/../setup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/a/setup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/a%2Fsetup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/a%5csetup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/..%2fsetup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/%2e%2e", RequestTarget::kNotFound, "", false, ""},
      {"/.setup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/setup.exe%00", RequestTarget::kNotFound, "", false, ""},
      {"/set%0Aup.exe", RequestTarget::kNotFound, "", false, ""},
      {"/set%22up.exe", RequestTarget::kNotFound, "", false, ""},
      {"/setup%2", RequestTarget::kNotFound, "", false, ""},
  };
  std::string many = "/setup.exe?tag=a";
  // The tag is the first field, so this builds exactly kMaxQueryFields fields, which are accepted;
  // one more makes a bad query.
  for (size_t i = 1; i < kMaxQueryFields; ++i) many += "&f=1";
  EXPECT_EQ(RequestTarget::kFile, ParseTarget(many).kind);
  EXPECT_EQ(RequestTarget::kBadQuery, ParseTarget(many + "&f=1").kind) << "one field past the limit";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget got = ParseTarget(c.target);
    EXPECT_EQ(c.kind, got.kind);
    EXPECT_EQ(c.name, got.name);
    EXPECT_EQ(c.has_tag, got.has_tag);
    // The tag is compared only for files; a bad query may still hold part of it, such as the first
    // of two tags.
    if (c.kind == RequestTarget::kFile) {
      EXPECT_EQ(c.tag, got.tag);
    }
    if (c.kind == RequestTarget::kBadQuery) {
      // A bad query must carry a reason for the answer to report.
      EXPECT_FALSE(got.reason.empty());
    }
  }
}

TEST(ServeRequestTest, IfNoneMatchLists) {
  const std::string etag = "\"abc-1\"";
  EXPECT_TRUE(IfNoneMatchMatches("\"abc-1\"", etag));
  // A list matches when any entry, with blanks or tabs around it, equals the tag; a W/ prefix on
  // the entry still matches.
  EXPECT_TRUE(IfNoneMatchMatches(" \"x\" ,\tW/\"abc-1\" ", etag));
  EXPECT_TRUE(IfNoneMatchMatches("*", etag));
  // Entries compare whole, quotes included: a longer tag or an unquoted one does not match, nor
  // does an empty header.
  EXPECT_FALSE(IfNoneMatchMatches("\"abc-10\"", etag));
  EXPECT_FALSE(IfNoneMatchMatches("abc-1", etag));
  EXPECT_FALSE(IfNoneMatchMatches("", etag));
}

TEST(HttpRangeTest, OneRangeOrTheWholeFile) {
  struct Case {
    const char* header;
    ByteRange::Kind kind;
    uint64_t first, last;
  };
  // Every range runs against a 1000-byte file, with last inclusive.
  const uint64_t size = 1000;
  // A suffix counts from the end: -100 gives 900-999 and -5000 clamps to the whole file; a last
  // past the end clamps to 999, even when its digits overflow. A first at or past the end, or a
  // suffix of zero, cannot be met. Anything else malformed, several ranges, a blank before '=' or
  // another unit falls back to the whole file.
  const Case cases[] = {
      {"bytes=0-99", ByteRange::kPart, 0, 99},
      {"bytes=100-", ByteRange::kPart, 100, 999},
      {"bytes=-100", ByteRange::kPart, 900, 999},
      {"bytes=-5000", ByteRange::kPart, 0, 999},
      {"bytes=990-5000", ByteRange::kPart, 990, 999},
      {"bytes=999-999", ByteRange::kPart, 999, 999},
      {"Bytes= 5 - 9 ", ByteRange::kPart, 5, 9},
      {"bytes = 5-9", ByteRange::kWhole, 0, 0},
      {"bytes=0-99999999999999999999999", ByteRange::kPart, 0, 999},
      {"bytes=1000-", ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=-0", ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=", ByteRange::kWhole, 0, 0},
      {"bytes=-", ByteRange::kWhole, 0, 0},
      {"bytes=5-1", ByteRange::kWhole, 0, 0},
      {"bytes=0-1,5-6", ByteRange::kWhole, 0, 0},
      {"bytes=0-1,", ByteRange::kWhole, 0, 0},
      {"bytes=a-b", ByteRange::kWhole, 0, 0},
      {"bytes=--1", ByteRange::kWhole, 0, 0},
      {"bytes=1-2-3", ByteRange::kWhole, 0, 0},
      {"items=0-1", ByteRange::kWhole, 0, 0},
      {"bytes", ByteRange::kWhole, 0, 0},
      {"", ByteRange::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange got = ParseRange(c.header, size);
    EXPECT_EQ(c.kind, got.kind);
    if (c.kind == ByteRange::kPart) {
      EXPECT_EQ(c.first, got.first);
      EXPECT_EQ(c.last, got.last);
    }
  }
  // An empty file meets no range at all.
  EXPECT_EQ(ByteRange::kUnsatisfiable, ParseRange("bytes=-1", 0).kind);
  EXPECT_EQ(ByteRange::kUnsatisfiable, ParseRange("bytes=0-", 0).kind);
}

TEST(HttpRangeTest, SlicesEveryRangeOfThePieces) {
  const std::string whole = "abcdefghijklmnopqrstuvwxyz";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(whole.data());
  // Five pieces, one of them empty, tile the alphabet; every first and every length of at least 1
  // is sliced and rejoined.
  const tag::Span pieces[] = {{bytes, 3}, {bytes + 3, 0}, {bytes + 3, 10}, {bytes + 13, 1}, {bytes + 14, 12}};
  for (uint64_t first = 0; first < whole.size(); ++first) {
    for (uint64_t length = 1; first + length <= whole.size(); ++length) {
      // Room for one span per piece, the most a slice can need.
      tag::Span out[5];
      size_t n = SliceSpans(pieces, 5, first, length, out);
      std::string got;
      for (size_t i = 0; i < n; ++i) {
        // A slice never carries an empty span, even where the empty piece falls inside the range.
        ASSERT_GT(out[i].size, 0u);
        got.append(reinterpret_cast<const char*>(out[i].bytes), out[i].size);
      }
      ASSERT_EQ(whole.substr(first, length), got) << first << "+" << length;
    }
  }
}

// The planned body, joined, for one request.
std::string Body(const ResponsePlan& plan) {
  std::string joined;
  for (const tag::Span& s : plan.body) joined.append(reinterpret_cast<const char*>(s.bytes), s.size);
  return joined;
}

std::string Header(const ResponsePlan& plan, const std::string& name) {
  // Repeated headers come back joined with '|', in plan order; a header not set gives an empty
  // string.
  std::string found;
  for (const auto& h : plan.headers)
    if (h.first == name) found += (found.empty() ? "" : "|") + h.second;
  return found;
}

class ServePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A PE image signed with one certificate; its tag site must be found with no refusal before
    // any plan is made on it.
    signed_ = pe_image::ImageWithCertificates({pe_image::SignerCertificate()});
    image_.name = "setup.exe";
    image_.data = reinterpret_cast<const uint8_t*>(signed_.data());
    image_.size = signed_.size();
    image_.refusal = tag::FindTagSite(image_.data, image_.size, &image_.site);
    // identity and last_modified are arbitrary here; the entity-tag test changes them to show the
    // tag ignores them.
    image_.identity = "1-2-3-4";
    image_.content_digest = ContentDigest(image_.data, image_.size);
    image_.last_modified = "Sun, 13 Dec 2026 00:00:00 GMT";
    ASSERT_EQ(tag::SiteRefusal::kNone, image_.refusal);
  }

  // The stamped file as the tag command writes it: the kept bytes with the
  // fields patched, then the tail's pieces.
  std::string Stamped(const std::string& text, tag::TagForm form = tag::TagForm::kCertificate) {
    // TagTailCapacity sizes the buffer the tail's pieces point into, so it must outlive the loop
    // that appends them.
    std::vector<uint8_t> buffer(tag::TagTailCapacity(form, text.size()));
    tag::TagStamp stamp;
    EXPECT_TRUE(tag::PlanTagStamp(image_.data, image_.site, form, reinterpret_cast<const uint8_t*>(text.data()),
                                  text.size(), buffer.data(), &stamp));
    // Everything past the kept bytes is dropped and rebuilt from the tail; each stamped field is 4
    // bytes overwritten in place.
    std::string out = signed_.substr(0, stamp.kept);
    for (int i = 0; i < tag::kStampedFields; ++i)
      out.replace(stamp.field_offset[i], 4, reinterpret_cast<char*>(stamp.field_value[i]), 4);
    for (int i = 0; i < stamp.tail_count; ++i)
      out.append(reinterpret_cast<const char*>(stamp.tail[i].bytes), stamp.tail[i].size);
    return out;
  }

  std::string signed_;
  ServedImage image_;
  ServeRules rules_;
};

TEST_F(ServePlanTest, StampedBodyRangesAndConditions) {
  RequestTarget target = ParseTarget("/setup.exe?tag=brand%3DX");
  const std::string stamped = Stamped("brand=X");
  RequestFields fields;
  ResponsePlan whole;
  // With no Range header the body is the whole stamped file, built above apart from the plan's own
  // spans.
  PlanResponse(image_, target, fields, rules_, &whole);
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ(stamped, Body(whole));
  EXPECT_EQ(stamped.size(), whole.body_size);
  EXPECT_EQ("attachment; filename=\"setup.exe\"", Header(whole, "Content-Disposition"));
  const std::string etag = Header(whole, "ETag");

  // An open range from 100 answers 206 with the rest of the file; Content-Range gives the
  // inclusive last byte and the full size.
  fields.range = "bytes=100-";
  ResponsePlan part;
  PlanResponse(image_, target, fields, rules_, &part);
  EXPECT_EQ(206, part.status);
  EXPECT_EQ(stamped.substr(100), Body(part));
  EXPECT_EQ("bytes 100-" + std::to_string(stamped.size() - 1) + "/" + std::to_string(stamped.size()),
            Header(part, "Content-Range"));

  // An If-Range that is not the current tag marks the client's part as stale, so the range is
  // ignored and the whole file sent.
  fields.if_range = "\"an older version\"";
  ResponsePlan stale;
  PlanResponse(image_, target, fields, rules_, &stale);
  EXPECT_EQ(200, stale.status);
  EXPECT_EQ(stamped, Body(stale));

  // A fresh request, without the range, that carries the file's own tag in If-None-Match is
  // answered 304 with no body.
  fields = RequestFields();
  fields.if_none_match = etag.c_str();
  ResponsePlan unchanged;
  PlanResponse(image_, target, fields, rules_, &unchanged);
  EXPECT_EQ(304, unchanged.status);
  EXPECT_TRUE(unchanged.body.empty());

  ResponsePlan plain;
  // Without a tag the body is the signed file's bytes untouched, under another ETag than the
  // stamped one.
  PlanResponse(image_, ParseTarget("/setup.exe"), RequestFields(), rules_, &plain);
  EXPECT_EQ(signed_, Body(plain));
  EXPECT_NE(etag, Header(plain, "ETag"));
}

TEST(ContentDigestTest, IsTheStartOfSha256) {
  // sha256sum's first 32 digits, for the empty input and FIPS 180-2's "abc".
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb924", ContentDigest(""));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223", ContentDigest("abc"));
}

TEST(ContentDigestTest, TagDigestsRememberedAreTheDigests) {
  // Asked again, past the bound of what is kept, and after it is forgotten.
  const std::string big(kTagDigestBytes / 3, 'b');
  const std::string tags[] = {"brand=A", "brand=B", big + "1", big + "2", big + "3", "brand=A", big + "1",
                              std::string(kTagDigestBytes + 1, 'c'), "", "brand=B"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& tag : tags) {
      SCOPED_TRACE(tag.substr(0, 10) + "... " + std::to_string(tag.size()));
      // Whether remembered, recomputed or never kept, TagDigest must equal ContentDigest of the
      // same text.
      EXPECT_EQ(ContentDigest(tag), TagDigest(tag));
    }
  }
}

TEST_F(ServePlanTest, EntityTagsComeFromTheContentAndTheTag) {
  auto etag = [this](const char* target) {
    ResponsePlan plan;
    PlanResponse(image_, ParseTarget(target), RequestFields(), rules_, &plan);
    return Header(plan, "ETag");
  };
  const std::string digest = ContentDigest(reinterpret_cast<const uint8_t*>(signed_.data()), signed_.size());
  // An untagged file's tag is its content digest in quotes; a tagged one adds a dash and the tag's
  // digest.
  EXPECT_EQ("\"" + digest + "\"", etag("/setup.exe"));
  EXPECT_EQ("\"" + digest + "-" + ContentDigest("brand=X") + "\"", etag("/setup.exe?tag=brand%3DX"));
  // Another copy of the file (other inode, time, name) gives the same tags.
  const std::string first = etag("/setup.exe?tag=brand%3DX");
  image_.identity = "9-8-7-6";
  image_.last_modified = "Mon, 14 Dec 2026 00:00:00 GMT";
  image_.name = "copy.exe";
  EXPECT_EQ(first, etag("/copy.exe?tag=brand%3DX"));
  // Other bytes, or another tag, give others.
  image_.content_digest = ContentDigest("another file");
  EXPECT_NE(first, etag("/copy.exe?tag=brand%3DX"));
  EXPECT_NE(etag("/copy.exe?tag=brand%3DX"), etag("/copy.exe?tag=brand%3DY"));
}

TEST_F(ServePlanTest, NamesBeyondAsciiAreAlsoGivenEncoded) {
  // The name's raw UTF-8 goes in filename; filename* repeats it in the UTF-8'' form,
  // percent-encoding each byte beyond ASCII and the blank.
  image_.name = "caf\xC3\xA9 setup.exe";
  ResponsePlan plan;
  PlanResponse(image_, ParseTarget("/caf%C3%A9%20setup.exe"), RequestFields(), rules_, &plan);
  EXPECT_EQ("attachment; filename=\"caf\xC3\xA9 setup.exe\"; filename*=UTF-8''caf%C3%A9%20setup.exe",
            Header(plan, "Content-Disposition"));
}

TEST_F(ServePlanTest, RefusalsSayWhy) {
  // Only tags beginning with "brand=" are issued; any other well-formed tag is refused with 403.
  rules_.tag_allowed = [](const std::string& tag) { return tag.rfind("brand=", 0) == 0; };
  struct Case {
    const char* target;
    int status;
    const char* fragment;
  };
  // A blank, a double quote, a zero byte or an empty tag gives 400 even after the allowed prefix,
  // as the zero byte after brand= shows.
  const Case cases[] = {
      {"/setup.exe?tag=a%20b", 400, "blank"},
      {"/setup.exe?tag=", 400, "empty"},
      {"/setup.exe?tag=a%22", 400, "double quote"},
      {"/setup.exe?tag=brand%3D%00", 400, "zero byte"},
      {"/setup.exe?tag=other", 403, "does not issue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ResponsePlan plan;
    PlanResponse(image_, ParseTarget(c.target), RequestFields(), rules_, &plan);
    EXPECT_EQ(c.status, plan.status);
    EXPECT_NE(std::string::npos, plan.text.find(c.fragment)) << plan.text;
    EXPECT_TRUE(plan.body.empty());
    // Each refusal is marked no-store, with its reason in text and no body.
    EXPECT_EQ("no-store", Header(plan, "Cache-Control"));
  }
  // An unsigned file cannot be tagged: a tagged request gets 409 naming the file, while an
  // untagged one still gets the plain file.
  image_.refusal = tag::SiteRefusal::kUnsigned;
  ResponsePlan plan;
  PlanResponse(image_, ParseTarget("/setup.exe?tag=brand%3DX"), RequestFields(), rules_, &plan);
  EXPECT_EQ(409, plan.status);
  EXPECT_NE(std::string::npos, plan.text.find("setup.exe is not signed")) << plan.text;
  ResponsePlan untagged;
  PlanResponse(image_, ParseTarget("/setup.exe"), RequestFields(), rules_, &untagged);
  EXPECT_EQ(200, untagged.status);
  EXPECT_EQ(signed_, Body(untagged));
}

}  // namespace
}  // namespace stubtool
