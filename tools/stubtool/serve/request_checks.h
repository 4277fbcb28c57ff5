// The framing and the Host of a request head, checked before it is
// answered. A lenient front end (a balancer, a CDN) and this server must
// read a request the same way: where two readings are possible (two
// lengths, a length and chunked coding), the request is refused and the
// connection closed, so that bytes after it are never read as a request of
// their own. Pure functions over the head's fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stubtool {

// One header field line, as the client sent it.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

struct HeadVerdict {
  int status = 0;      // 0: the head is fine; else 400 or 501
  std::string reason;  // one line, for the body and the log
};

// `version` is the request line's ("HTTP/1.1", "HTTP/1.0"). A refused head
// is answered and its connection closed: once its framing is in doubt, no
// byte after it can be trusted to start a request.
HeadVerdict CheckRequestHead(std::string_view version, const std::vector<HeaderField>& fields);

}  // namespace stubtool
