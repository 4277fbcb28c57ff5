#include "serve/content_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <unordered_map>

namespace stubtool {

std::string ContentDigest(const uint8_t* data, size_t size) {
  // One context per thread, reused: a fault read from a mapped file cut
  // short leaves this function by a jump, past any clean-up of its frame,
  // and a reused context is then left behind rather than leaked.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Fetched once: EVP_sha256() makes OpenSSL 3 look the algorithm up under
  // a lock on every use, which costs each request microseconds.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (context == nullptr || kSha256 == nullptr) throw std::bad_alloc();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), kSha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data, size) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < 16)
    throw std::bad_alloc();  // only an allocation can fail here
  static const char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

std::string TagDigest(std::string_view tag) {
  // Bounded by what the tags kept take: when a new one would pass it,
  // the thread forgets them all (tags never seen again, say, from a
  // client making them up, cost no more than without the cache).
  thread_local std::unordered_map<std::string, std::string> known;
  thread_local size_t known_bytes = 0;
  auto found = known.find(std::string(tag));
  if (found != known.end()) return found->second;
  std::string digest = ContentDigest(tag);
  // A tag kept costs its bytes and about this much besides (the node, the
  // digest), so a flood of one-byte tags is bounded too.
  constexpr size_t kEntryBytes = 128;
  const size_t cost = tag.size() + kEntryBytes;
  if (cost > kTagDigestBytes) return digest;
  if (known_bytes + cost > kTagDigestBytes) {
    known.clear();
    known_bytes = 0;
  }
  known.emplace(std::string(tag), digest);
  known_bytes += cost;
  return digest;
}

}  // namespace stubtool
