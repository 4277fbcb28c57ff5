// The client behind a trusted proxy: which ranges are trusted, and which
// address of an X-Forwarded-For list is the client's.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "serve/forwarded.h"

namespace stubtool {
namespace {

// Fails the test in place on text that Parse refuses, and returns the default IpAddress in that
// case.
IpAddress Address(const char* text) {
  IpAddress address;
  EXPECT_TRUE(IpAddress::Parse(text, &address)) << text;
  return address;
}

TEST(TrustedProxiesTest, RangesAreReadStrictly) {
  struct Case {
    const char* list;
    const char* text;  // as read back; null: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1/32"},
      {"10.0.0.0/8, ::1,fd00::/8", "10.0.0.0/8, ::1/128, fd00::/8"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"", nullptr},
      {"10.0.0.0/8,", nullptr},
      {"10.1.2.3/8", nullptr},  // bits past the prefix
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"::/129", nullptr},
      {"[::1]", nullptr},
      {"localhost", nullptr},
      {"10.0.0.1:80", nullptr},
      {"10.0.0", nullptr},
      {"::ffff:10.0.0.0/95", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TrustedProxies trusted;
    std::string error;
    EXPECT_EQ(c.text != nullptr, trusted.Parse(c.list, &error)) << error;
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, trusted.Text());
    } else {
      // Every refusal's message names the --trusted-proxies option.
      EXPECT_NE(std::string::npos, error.find("--trusted-proxies")) << error;
    }
  }
}

TEST(TrustedProxiesTest, TheClientIsTheNearestUntrustedAddress) {
  TrustedProxies trusted;
  std::string error;
  ASSERT_TRUE(trusted.Parse("127.0.0.0/8,10.0.0.0/8,::1", &error)) << error;
  struct Case {
    const char* name;
    const char* peer;
    const char* forwarded;
    const char* client;
    bool from_header;
  };
  const Case cases[] = {
      {"an untrusted peer's header is never read", "192.0.2.9", "203.0.113.7", "192.0.2.9", false},
      {"no header", "127.0.0.1", "", "127.0.0.1", false},
      {"one hop", "127.0.0.1", "203.0.113.7", "203.0.113.7", true},
      {"what the client wrote first is not read", "127.0.0.1", "198.51.100.1, 203.0.113.7", "203.0.113.7", true},
      {"trusted hops are passed", "127.0.0.1", "198.51.100.1,203.0.113.7, 10.1.1.1 ,127.0.0.5", "203.0.113.7",
       true},
      {"all trusted: the farthest", "127.0.0.1", "10.0.0.9, 10.0.0.8", "10.0.0.9", true},
      {"garbage stops the walk", "127.0.0.1", "203.0.113.7, unknown", "127.0.0.1", false},
      {"garbage past a trusted hop", "127.0.0.1", "evil, 10.0.0.3", "10.0.0.3", true},
      {"garbage before the client", "127.0.0.1", "evil, 203.0.113.7", "203.0.113.7", true},
      {"a port is not an address", "127.0.0.1", "203.0.113.7:4711", "127.0.0.1", false},
      {"empty elements", "127.0.0.1", ", 203.0.113.7,, ", "203.0.113.7", true},
      {"IPv6", "::1", "2001:db8::7", "2001:db8::7", true},
      {"IPv6 in brackets", "::1", "[2001:db8::7]", "2001:db8::7", true},
      {"IPv4 mapped", "::ffff:127.0.0.1", "::ffff:203.0.113.7", "203.0.113.7", true},
      {"a header's lines joined", "127.0.0.1", "203.0.113.7, 198.51.100.2", "198.51.100.2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at the opposite of the expected value, so the check shows that Client wrote it.
    bool from_header = !c.from_header;
    IpAddress client = trusted.Client(Address(c.peer), c.forwarded, &from_header);
    EXPECT_EQ(c.client, client.Text());
    EXPECT_EQ(c.from_header, from_header);
  }
  // Default-constructed, it trusts no range, so even a loopback peer's header is ignored.
  TrustedProxies none;
  bool from_header = true;
  EXPECT_EQ("127.0.0.1", none.Client(Address("127.0.0.1"), "203.0.113.7", &from_header).Text());
  EXPECT_FALSE(from_header) << "with no proxy trusted, no header is read";
}

TEST(TrustedProxiesTest, APeersKeyIsTheClientsKeyForItsAddress) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  const uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  std::memcpy(&mapped.sin6_addr, bytes, 16);
  IpAddress peer = IpAddress::From(reinterpret_cast<const sockaddr*>(&mapped));
  EXPECT_EQ("192.0.2.1", peer.Text());
  // From unwraps the mapping, so the Key equals that of the plain IPv4 address and differs from
  // its neighbour's.
  EXPECT_EQ(Address("192.0.2.1").Key(), peer.Key());
  EXPECT_NE(Address("192.0.2.2").Key(), peer.Key());
}

}  // namespace
}  // namespace stubtool
