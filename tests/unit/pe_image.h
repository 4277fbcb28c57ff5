// Minimal PE32 images with a certificate table, built byte by byte for the
// tag reader's tests (host and Wine): a tag stamper that follows the
// reader's own offset rule for the padding form, and signature blobs shaped
// as Authenticode's (ContentInfo, SignedData, certificates, signer infos)
// with tag certificates written here independently of the tools' builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_image {

constexpr uint32_t kLfanew = 0x40;
constexpr uint32_t kSecurityDirectory = kLfanew + 152;

inline uint32_t Get32(const std::string& b, size_t at) {
  return (uint8_t)b[at] | ((uint8_t)b[at + 1] << 8) | ((uint8_t)b[at + 2] << 16) |
         ((uint32_t)(uint8_t)b[at + 3] << 24);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (char)(v >> (8 * i));
}
inline void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = (char)v;
  b[at + 1] = (char)(v >> 8);
}

// An image whose first certificate entry, at `table`, holds a signature
// blob of `blob_length` bytes after its 30 82 LL LL prefix.
inline std::string SignedImage(uint16_t blob_length, uint32_t table = 0x200) {
  std::string b(table, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, kLfanew);
  b.replace(kLfanew, 4, std::string("PE\0\0", 4));
  Put16(b, kLfanew + 4, 0x14C);
  Put16(b, kLfanew + 20, 224);     // SizeOfOptionalHeader
  Put16(b, kLfanew + 24, 0x10B);   // PE32
  uint32_t entry_length = (8 + 4 + blob_length + 7) & ~7u;
  Put32(b, kSecurityDirectory, table);
  Put32(b, kSecurityDirectory + 4, entry_length);
  std::string entry(entry_length, '\0');
  Put32(entry, 0, entry_length);
  Put16(entry, 4, 0x200);
  Put16(entry, 6, 2);
  entry[8] = 0x30;
  entry[9] = (char)0x82;
  entry[10] = (char)(blob_length >> 8);
  entry[11] = (char)blob_length;
  for (uint32_t i = 0; i < blob_length; ++i) entry[12 + i] = (char)(0xA0 + i % 7);
  return b + entry;
}

// Writes the tag record at the reader's offset and grows the certificate
// entry and the directory's size over it, to a multiple of 8.
inline std::string StampTag(std::string b, const std::string& tag) {
  const uint32_t directory = Get32(b, 60) + 152;
  uint32_t table = Get32(b, directory);
  uint32_t blob_length = ((uint8_t)b[table + 10] << 8) | (uint8_t)b[table + 11];
  uint32_t record = table + ((blob_length + 18) & 0x0FFFFFF8u);
  uint32_t end = record + 6 + (uint32_t)tag.size();
  uint32_t padded = table + ((end - table + 7) & ~7u);
  if (b.size() < padded) b.resize(padded, '\0');
  b.replace(record, 4, "Zact");
  b[record + 4] = (char)(tag.size() >> 8);
  b[record + 5] = (char)tag.size();
  b.replace(record + 6, tag.size(), tag);
  Put32(b, table, padded - table);
  Put32(b, directory + 4, padded - table);
  return b;
}

// --- DER, for signature blobs --------------------------------------------------

// A DER length in its shortest form.
inline std::string DerLength(size_t length) {
  if (length < 0x80) return std::string(1, (char)length);
  std::string bytes;
  for (size_t rest = length; rest != 0; rest >>= 8) bytes.insert(bytes.begin(), (char)(rest & 0xFF));
  return std::string(1, (char)(0x80 | bytes.size())) + bytes;
}
inline std::string Der(uint8_t tag, const std::string& content) {
  return std::string(1, (char)tag) + DerLength(content.size()) + content;
}
inline std::string Concat(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

// The tag extension's OID, 2.25 and the project's UUID, as content bytes.
inline std::string TagOid() {
  return std::string("\x69\x81\xD6\xE8\xDA\xC0\x95\xB2\x92\x87\x8B\xAC\xD6\xC3\xFD\x8E\xF9\xB1\x8A\x56", 20);
}

// An Extension: its OID's content bytes and its extnValue's content.
inline std::string Extension(const std::string& oid, const std::string& value) {
  return Der(0x30, Der(0x06, oid) + Der(0x04, value));
}
inline std::string TagExtension(const std::string& tag) { return Extension(TagOid(), Der(0x04, tag)); }

// A certificate shaped as X.509 v3 with these extensions (the inside of the
// SEQUENCE OF Extension), or none when empty.
inline std::string Certificate(const std::string& extensions, const std::string& name = "test") {
  const std::string algorithm = Der(0x30, Der(0x06, "\x2B\x65\x70"));
  const std::string dn = Der(0x30, Der(0x31, Der(0x30, Der(0x06, "\x55\x04\x03") + Der(0x0C, name))));
  const std::string time = Der(0x17, "000101000000Z");
  std::string tbs = Der(0xA0, Der(0x02, "\x02")) + Der(0x02, "\x01") + algorithm + dn + Der(0x30, time + time) + dn +
                    Der(0x30, algorithm + Der(0x03, std::string(33, '\0')));
  if (!extensions.empty()) tbs += Der(0xA3, Der(0x30, extensions));
  return Der(0x30, Der(0x30, tbs) + algorithm + Der(0x03, std::string(65, '\0')));
}
// The tag certificate as the tools write it: the one name as subject and
// issuer, the zero key and signature, and the tag extension alone.
inline std::string TagCertificate(const std::string& tag) {
  return Certificate(TagExtension(tag), "exestub installer tag");
}
// A signer's certificate with extensions of its own (key identifiers).
inline std::string SignerCertificate() {
  return Certificate(Extension("\x55\x1D\x0E", Der(0x04, std::string(20, '\x11'))) +
                     Extension("\x55\x1D\x23", Der(0x30, std::string(2, '\0'))), "signer");
}

// The certificates [0] element of a SignedData.
inline std::string CertificateSet(const std::vector<std::string>& certificates) {
  return Der(0xA0, Concat(certificates));
}

// An Authenticode-shaped blob: ContentInfo { signedData, [0] { SignedData {
// version, digestAlgorithms, contentInfo, `certificates`, signerInfos } } }.
// `certificates` is the whole [0] element (or anything in its place);
// `signer` bytes stand in for the signer infos.
inline std::string SignatureBlob(const std::string& certificates, size_t signer = 300) {
  const std::string signed_data = Der(0x02, "\x01") + Der(0x31, Der(0x30, Der(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01"))) +
                                  Der(0x30, Der(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04") + Der(0xA0, std::string(64, '\x5A'))) +
                                  certificates + Der(0x31, std::string(signer, '\x3C'));
  return Der(0x30, Der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02") + Der(0xA0, Der(0x30, signed_data)));
}

// An image whose one certificate entry holds `blob` and zeros to an 8-byte
// boundary, as a signing tool writes it.
inline std::string ImageWithBlob(const std::string& blob, uint32_t table = 0x200) {
  std::string b = SignedImage(16, table).substr(0, table);
  uint32_t entry_length = (uint32_t)((8 + blob.size() + 7) & ~(size_t)7);
  Put32(b, kSecurityDirectory + 4, entry_length);
  std::string entry(8, '\0');
  Put32(entry, 0, entry_length);
  Put16(entry, 4, 0x200);
  Put16(entry, 6, 2);
  entry += blob;
  entry.resize(entry_length, '\0');
  return b + entry;
}

// A signed image whose signature holds `certificates` (Certificate()s).
inline std::string ImageWithCertificates(const std::vector<std::string>& certificates, size_t signer = 300) {
  return ImageWithBlob(SignatureBlob(CertificateSet(certificates), signer));
}

}  // namespace pe_image
