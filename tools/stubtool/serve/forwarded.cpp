/*
 * Parses and compares IP addresses, folding IPv4-mapped IPv6 into plain IPv4 so that one client
 * has one form whichever listener it reached. TrustedProxies::Parse turns the option into
 * base/prefix ranges, Contains matches an address against them bit by bit, and Client uses
 * Contains to decide how far to believe the X-Forwarded-For chain. Parse replaces the ranges;
 * every other member only reads them.
 */
#include "serve/forwarded.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace stubtool {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:0:0/96); the IPv4 address is the last
// 4.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

size_t Bits(const IpAddress& address) { return address.family == AF_INET ? 32 : 128; }

// Whether the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const IpAddress& a, const IpAddress& b, unsigned prefix) {
  // Different families never match, so an IPv4 range never covers an IPv6 peer; a prefix of 0
  // matches every address of the same family.
  if (a.family != b.family) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool IpAddress::Parse(std::string_view text, IpAddress* out) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // The bound leaves room in `copy` for the terminating NUL that inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char copy[INET6_ADDRSTRLEN];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  IpAddress address;
  if (inet_pton(AF_INET, copy, address.bytes) == 1) {
    address.family = AF_INET;
  } else if (text.find(':') != std::string_view::npos && inet_pton(AF_INET6, copy, address.bytes) == 1) {
    address.family = AF_INET6;
    if (std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      address.family = AF_INET;
      std::memmove(address.bytes, address.bytes + 12, 4);
      // The trailing bytes are zeroed so the result compares and keys equal to the same address
      // parsed as IPv4.
      std::memset(address.bytes + 4, 0, 12);
    }
  } else {
    return false;
  }
  *out = address;
  return true;
}

IpAddress IpAddress::From(const sockaddr* address) {
  IpAddress result;
  if (address == nullptr) return result;
  if (address->sa_family == AF_INET) {
    result.family = AF_INET;
    std::memcpy(result.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const uint8_t* bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      result.family = AF_INET;
      std::memcpy(result.bytes, bytes + 12, 4);
    } else {
      result.family = AF_INET6;
      std::memcpy(result.bytes, bytes, 16);
    }
  }
  return result;
}

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = "-";
  // Family 0, as From gives for a socket that is not IP, prints as "-".
  if (family == AF_INET || family == AF_INET6) inet_ntop(family, bytes, text, sizeof text);
  return text;
}

std::string IpAddress::Key() const {
  // The leading family character keeps an IPv4 key from colliding with an IPv6 one.
  if (family == AF_INET) return std::string("4") + std::string(reinterpret_cast<const char*>(bytes), 4);
  if (family == AF_INET6) return std::string("6") + std::string(reinterpret_cast<const char*>(bytes), 16);
  return std::string("?");
}

bool TrustedProxies::Parse(std::string_view list, std::string* error) {
  ranges_.clear();
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = Trimmed(rest.substr(0, comma));
    std::string_view address = entry.substr(0, entry.find('/'));
    Range range{};
    // A bracketed address, which IpAddress::Parse accepts for header values, is refused here; an
    // empty entry, as after a trailing comma, fails parsing.
    if (!IpAddress::Parse(address, &range.base) || address.front() == '[') {
      *error = "--trusted-proxies takes addresses or ranges (127.0.0.1,10.0.0.0/8,::1), not \"" +
               std::string(entry) + "\"";
      return false;
    }
    range.prefix = static_cast<unsigned>(Bits(range.base));
    if (address.size() < entry.size()) {
      std::string_view digits = entry.substr(address.size() + 1);
      bool number = !digits.empty() && digits.size() <= 3 && digits.find_first_not_of("0123456789") ==
                                                                  std::string_view::npos;
      unsigned prefix = number ? static_cast<unsigned>(std::stoul(std::string(digits))) : 999;
      // An IPv4 range written in IPv6 (::ffff:10.0.0.0/104) is read as IPv4.
      if (number && range.base.family == AF_INET && address.find(':') != std::string_view::npos) prefix -= 96;
      if (!number || prefix > Bits(range.base)) {
        *error = "--trusted-proxies: \"" + std::string(entry) + "\" has no prefix length from 0 to " +
                 std::to_string(Bits(range.base));
        return false;
      }
      range.prefix = prefix;
    }
    IpAddress masked = range.base;
    for (unsigned bit = range.prefix; bit < Bits(masked); ++bit)
      masked.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    if (std::memcmp(masked.bytes, range.base.bytes, sizeof masked.bytes) != 0) {
      *error = "--trusted-proxies: \"" + std::string(entry) + "\" has bits set past its prefix: " +
               masked.Text() + "/" + std::to_string(range.prefix) + " is the range";
      return false;
    }
    ranges_.push_back(range);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

bool TrustedProxies::Contains(const IpAddress& address) const {
  for (const Range& range : ranges_)
    if (SamePrefix(range.base, address, range.prefix)) return true;
  return false;
}

std::string TrustedProxies::Text() const {
  std::string text;
  for (const Range& range : ranges_) {
    if (!text.empty()) text += ", ";
    text += range.base.Text() + "/" + std::to_string(range.prefix);
  }
  return text;
}

IpAddress TrustedProxies::Client(const IpAddress& peer, std::string_view forwarded, bool* from_header) const {
  *from_header = false;
  IpAddress client = peer;
  if (!Contains(peer)) return client;
  while (!forwarded.empty()) {
    size_t comma = forwarded.rfind(',');
    std::string_view entry = Trimmed(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    if (entry.empty()) continue;  // a list may hold empty elements
    IpAddress hop;
    if (!IpAddress::Parse(entry, &hop)) break;
    // Every parsed hop becomes the client until one outside the ranges ends the walk; when every
    // hop is trusted, the leftmost one is the client.
    client = hop;
    *from_header = true;
    if (!Contains(hop)) break;
  }
  return client;
}

}  // namespace stubtool
