// The client behind a proxy (--trusted-proxies): the address a request came
// from is the connection's peer, unless that peer is a proxy the operator
// trusts, whose X-Forwarded-For then names the client. An untrusted peer's
// X-Forwarded-For is never read: anyone can send one. Pure functions over
// addresses and the header's text.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace stubtool {

// An IPv4 or IPv6 address. An IPv4 address mapped into IPv6 (::ffff:a.b.c.d,
// what a listener on [::] sees of an IPv4 client) is the IPv4 address.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6; 0: none
  uint8_t bytes[16] = {};

  // "203.0.113.7", "2001:db8::1" or "[2001:db8::1]"; false for anything else.
  static bool Parse(std::string_view text, IpAddress* out);
  static IpAddress From(const sockaddr* address);  // family 0 when not IP
  std::string Text() const;
  // The per-client cap's key, as ClientKey gives it for a peer.
  std::string Key() const;
};

class TrustedProxies {
 public:
  // "CIDR,CIDR,...", each an address with an optional /PREFIX (a bare
  // address is one host). False, with the reason in `error`, for an entry
  // that is not one, or that has bits set past its prefix (10.1.2.3/8 is
  // surely not what was meant).
  bool Parse(std::string_view list, std::string* error);

  bool empty() const { return ranges_.empty(); }
  bool Contains(const IpAddress& address) const;
  // The ranges as given, normalized: "127.0.0.0/8, ::1/128".
  std::string Text() const;

  // The client of a request from `peer` that carries `forwarded` (every
  // X-Forwarded-For line joined by commas; empty when none). From a trusted
  // peer, the list is read from its end, where the nearest proxy wrote: the
  // first address that is not a trusted proxy is the client (the ones
  // before it were written by the client itself, and may be anything). An
  // entry that is not an address stops the walk: the client is then the
  // last trusted hop. `*forwarded` says whether the client is not the peer.
  IpAddress Client(const IpAddress& peer, std::string_view forwarded, bool* from_header) const;

 private:
  struct Range {
    IpAddress base;
    unsigned prefix;
  };
  std::vector<Range> ranges_;
};

}  // namespace stubtool
