// Compressed responses spliced from a piece made once: decoded with zlib
// and libzstd, each must give exactly the stamped file.
#include <gtest/gtest.h>
#include <zlib.h>
// The frame header reader is in the advanced part of the API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "serve/piece_coder.h"
#include "serve/splice.h"
#include "tests/unit/pe_image.h"

namespace stubtool {
namespace {

// A signed image with a middle worth compressing: text, repeats and noise.
std::string ImageWithMiddle(uint32_t table) {
  // The image is built with its signature blob placed by `table`, so the bytes from 0x400 up to
  // `table` can be overwritten without touching headers or the signature.
  std::string image = pe_image::ImageWithBlob(
      pe_image::SignatureBlob(pe_image::CertificateSet({pe_image::SignerCertificate()})), table);
  // With a fixed seed, every run compresses the same bytes, so sizes and failures repeat.
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same bytes every run
  // Each 4096-byte stretch whose index is a multiple of 3 gets random bytes, and the others repeat
  // a 13-byte string. For example, 0x400–0xFFF is stretch 0 and gets noise, while 0x1000–0x1FFF is
  // stretch 1 and gets text. The middle therefore mixes compressible and incompressible data.
  for (uint32_t i = 0x400; i < table; ++i)
    image[i] = (i / 4096) % 3 == 0 ? static_cast<char>(random()) : static_cast<char>("KERNEL32.dll\0"[i % 13]);
  return image;
}

struct Stamped {
  std::vector<uint8_t> buffer;
  tag::TagStamp stamp;
  tag::Span pieces[tag::kMaxStampPieces];
  size_t count = 0;
  uint64_t size = 0;
  std::string bytes;
};

void Stamp(const std::string& image, const tag::TagSite& site, tag::TagForm form, const std::string& text,
           Stamped* out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(image.data());
  // The tail buffer is sized from the form and tag length before planning. It stays in `Stamped`
  // beside the stamp and pieces that `PlanTagStamp` and `StampPieces` fill.
  out->buffer.resize(tag::TagTailCapacity(form, text.size()));
  ASSERT_TRUE(tag::PlanTagStamp(data, site, form, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                out->buffer.data(), &out->stamp));
  out->count = static_cast<size_t>(tag::StampPieces(data, out->stamp, out->pieces));
  out->size = out->stamp.size;
  // `bytes` is the concatenation of all pieces, which is the exact file any decoded response must
  // equal.
  for (size_t i = 0; i < out->count; ++i)
    out->bytes.append(reinterpret_cast<const char*>(out->pieces[i].bytes), out->pieces[i].size);
}

struct OwnedPiece : Piece {
  std::vector<uint8_t> bytes;
};

void MakePiece(Coding coding, int level, const std::string& image, Cuts cuts, OwnedPiece* piece) {
  std::string error;
  piece->coding = coding;
  piece->cuts = cuts;
  // The sink appends each compressed chunk to the piece's own vector and returns true to keep
  // compression going.
  auto sink = [piece](const uint8_t* b, size_t n) {
    piece->bytes.insert(piece->bytes.end(), b, b + n);
    return true;
  };
  // Only the middle, from `head_end` up to `middle_end`, is compressed; the head and tail are left
  // for `Splice` to add per response.
  ASSERT_TRUE(CompressPiece(coding, level, reinterpret_cast<const uint8_t*>(image.data()) + cuts.head_end,
                            cuts.middle_end - cuts.head_end, sink, &piece->crc, &error))
      << error;
  // `data` and `size` are taken only after compression ends, because each insert can reallocate
  // `bytes` and would leave an earlier pointer stale.
  piece->data = piece->bytes.data();
  piece->size = piece->bytes.size();
}

std::string Joined(const EncodedBody& body) {
  std::string out;
  for (const tag::Span& s : body.spans) out.append(reinterpret_cast<const char*>(s.bytes), s.size);
  return out;
}

// zlib as a gzip reader: one member, and nothing after it.
bool Gunzip(const std::string& coded, std::string* out, std::string* why) {
  z_stream z{};
  // In zlib, 16 + 15 selects gzip-only decoding with a 32 KiB window, so a raw or zlib-wrapped
  // stream fails here.
  inflateInit2(&z, 16 + 15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  std::vector<char> buffer(1 << 16);
  int status;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_NO_FLUSH);
    out->append(buffer.data(), buffer.size() - z.avail_out);
  } while (status == Z_OK);
  // `avail_in` is read before `inflateEnd`. After `Z_STREAM_END` it counts the bytes that follow
  // the first gzip member.
  const uInt left = z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END) *why = "inflate ended with " + std::to_string(status);
  else if (left != 0) *why = std::to_string(left) + " bytes after the first member";
  return status == Z_STREAM_END && left == 0;
}

// libzstd across every frame; each frame's window at most 8 MiB.
bool Unzstd(const std::string& coded, std::string* out, std::string* why) {
  size_t at = 0;
  // A first pass walks frame by frame without decoding, so a bad header or an oversized window is
  // reported along with the offset where it occurs.
  while (at < coded.size()) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, coded.data() + at, coded.size() - at) != 0) {
      *why = "no frame header at " + std::to_string(at);
      return false;
    }
    // `8u << 20` is 8,388,608 bytes.
    if (header.windowSize > (8u << 20)) {
      *why = "a window of " + std::to_string(header.windowSize);
      return false;
    }
    const size_t frame = ZSTD_findFrameCompressedSize(coded.data() + at, coded.size() - at);
    if (ZSTD_isError(frame)) {
      *why = ZSTD_getErrorName(frame);
      return false;
    }
    at += frame;
  }
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  ZSTD_inBuffer in{coded.data(), coded.size(), 0};
  std::vector<char> buffer(1 << 16);
  // The stream decoder runs across frame boundaries, appending whatever each call produced until
  // all input is consumed.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    size_t status = ZSTD_decompressStream(context.get(), &o, &in);
    if (ZSTD_isError(status)) {
      *why = ZSTD_getErrorName(status);
      return false;
    }
    out->append(buffer.data(), o.pos);
  }
  return true;
}

bool Decode(Coding coding, const std::string& coded, std::string* out, std::string* why) {
  return coding == Coding::kGzip ? Gunzip(coded, out, why) : Unzstd(coded, out, why);
}

TEST(SpliceTest, EveryStampDecodesToTheStampedFile) {
  const std::string image = ImageWithMiddle(0x50000);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(image.data());
  tag::TagSite site;
  ASSERT_EQ(tag::SiteRefusal::kNone, tag::FindTagSite(data, image.size(), &site));
  // With no refusal, the file is cut so the middle ends at the signature table and the head stays
  // within 512 bytes.
  const Cuts cuts = CutFile(tag::SiteRefusal::kNone, site, image.size());
  ASSERT_LE(cuts.head_end, 512u);
  ASSERT_EQ(cuts.middle_end, site.table);
  // Tags whose tails fit one stored block and raw block, and the longest,
  // which takes several of each.
  const std::string tags[] = {"", "brand=X&lang=en", std::string(tag::kMaxTagLength, 'q')};
  // One piece per coding is shared by every form and tag below, which matches a piece compressed
  // once and spliced into many responses.
  for (Coding coding : {Coding::kGzip, Coding::kZstd}) {
    OwnedPiece piece;
    MakePiece(coding, 3, image, cuts, &piece);
    for (tag::TagForm form : {tag::TagForm::kCertificate, tag::TagForm::kPadding}) {
      // Forms this site cannot take are skipped, not failed.
      if (tag::StampRefusal(site, form) != tag::SiteRefusal::kNone) continue;
      for (const std::string& text : tags) {
        SCOPED_TRACE(std::string(CodingName(coding)) + " form " + std::to_string((int)form) + " tag of " +
                     std::to_string(text.size()));
        Stamped stamped;
        Stamp(image, site, form, text, &stamped);
        EncodedBody body;
        ASSERT_TRUE(Splice(stamped.pieces, stamped.count, stamped.size, piece, &body));
        const std::string coded = Joined(body);
        // `body.size` must agree with the summed span sizes.
        EXPECT_EQ(body.size, coded.size());
        std::string decoded, why;
        EXPECT_TRUE(Decode(coding, coded, &decoded, &why)) << why;
        EXPECT_TRUE(decoded == stamped.bytes) << "decoded " << decoded.size() << " bytes, stamped "
                                              << stamped.bytes.size();
        // Per response, only the head and tail are new bytes.
        EXPECT_LT(body.front.size() + body.back.size(), stamped.size - piece.cuts.middle_end + 600);
      }
    }
  }
}

TEST(SpliceTest, AFileThatCannotCarryATagIsOneMiddle) {
  std::string image(200000, 'x');
  // Every seventh byte takes the low bits of its index, so the data is not a single run.
  for (size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<char>(i);
  // An unsigned file is given an empty `TagSite`, and its cut puts all bytes in the middle,
  // leaving nothing to splice around it.
  const Cuts cuts = CutFile(tag::SiteRefusal::kUnsigned, tag::TagSite{}, image.size());
  EXPECT_EQ(0u, cuts.head_end);
  EXPECT_EQ(image.size(), cuts.middle_end);
  const tag::Span whole{reinterpret_cast<const uint8_t*>(image.data()), image.size()};
  for (Coding coding : {Coding::kGzip, Coding::kZstd}) {
    OwnedPiece piece;
    MakePiece(coding, 1, image, cuts, &piece);
    EncodedBody body;
    ASSERT_TRUE(Splice(&whole, 1, image.size(), piece, &body));
    std::string decoded, why;
    EXPECT_TRUE(Decode(coding, Joined(body), &decoded, &why)) << CodingName(coding) << ": " << why;
    EXPECT_TRUE(decoded == image) << CodingName(coding);
  }
}

TEST(SpliceTest, WindowsStayWithinEightMebibytes) {
  // Over 8 MiB of middle at a level whose own window would be larger.
  std::string image(9u << 20, '\0');
  std::mt19937 random(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same bytes every run
  // One random byte every 64 keeps the data from collapsing into a single match.
  for (size_t i = 0; i < image.size(); i += 64) image[i] = static_cast<char>(random());
  OwnedPiece piece;
  MakePiece(Coding::kZstd, 3, image, Cuts{0, image.size()}, &piece);
  ZSTD_frameHeader header;
  ASSERT_EQ(0u, ZSTD_getFrameHeader(&header, piece.data, piece.size));
  EXPECT_LE(header.windowSize, 8u << 20);
  // The flag of 1 means the frame carries a content checksum.
  EXPECT_EQ(1u, header.checksumFlag);
}

TEST(SpliceTest, RefusesPiecesThatDoNotFit) {
  const std::string image = ImageWithMiddle(0x8000);
  const tag::Span whole{reinterpret_cast<const uint8_t*>(image.data()), image.size()};
  OwnedPiece piece;
  // The middle runs from byte 64 to 0x8000 here, so the first call shows the untouched piece is
  // accepted.
  MakePiece(Coding::kGzip, 1, image, Cuts{64, 0x8000}, &piece);
  EncodedBody body;
  EXPECT_TRUE(Splice(&whole, 1, image.size(), piece, &body));
  // A middle past the file's end.
  piece.cuts.middle_end = image.size() + 1;
  EXPECT_FALSE(Splice(&whole, 1, image.size(), piece, &body));
  // A deflate piece ended with the final bit: blocks after it would be lost.
  piece.cuts = Cuts{64, 0x8000};
  // `compressBound(0x8000)` bounds the output for 0x8000 input bytes, so it covers the 0x8000 − 64
  // bytes compressed here.
  std::vector<uint8_t> finished(compressBound(0x8000));
  uLongf n = finished.size();
  z_stream z{};
  // windowBits of −15 gives raw deflate with no header, like a piece. `Z_FINISH` sets the
  // final-block bit, which `Splice` must detect and refuse.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(image.data() + 64));
  z.avail_in = 0x8000 - 64;
  z.next_out = finished.data();
  z.avail_out = static_cast<uInt>(n);
  ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  piece.data = finished.data();
  // `total_out` is the number of bytes deflate wrote into `finished`.
  piece.size = z.total_out;
  deflateEnd(&z);
  EXPECT_FALSE(Splice(&whole, 1, image.size(), piece, &body));
}

}  // namespace
}  // namespace stubtool
