#include "serve/request_checks.h"

#include <utility>

#include "serve/http_text.h"

namespace stubtool {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!IsTokenChar(c)) return false;
  return true;
}

// uri-host [ ":" port ]: the characters of a registered name, an IPv4
// address or a bracketed IPv6 literal.
bool IsHost(std::string_view value) {
  for (unsigned char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HeadVerdict Refuse(int status, std::string reason) { return HeadVerdict{status, std::move(reason)}; }

}  // namespace

HeadVerdict CheckRequestHead(std::string_view version, const std::vector<HeaderField>& fields) {
  size_t hosts = 0, lengths = 0, encodings = 0;
  std::string_view host, length;
  std::string coding;  // every Transfer-Encoding line, joined
  for (const HeaderField& field : fields) {
    // "X-A : 1": a blank before the colon is a name some parsers trim and
    // others keep.
    if (!IsToken(field.name)) return Refuse(400, "a header field name holds a character it may not");
    // A front end that ends lines at a bare CR would read what follows it
    // as a field of its own ("X: a\rContent-Length: 5"), where the library
    // keeps it in this value (RFC 9112, 2.2).
    if (field.value.find('\r') != std::string_view::npos) return Refuse(400, "a header field holds a bare CR");
    if (EqualsIgnoringCase(field.name, "Host")) {
      ++hosts;
      host = field.value;
    } else if (EqualsIgnoringCase(field.name, "Content-Length")) {
      ++lengths;
      length = field.value;
    } else if (EqualsIgnoringCase(field.name, "Transfer-Encoding")) {
      if (encodings++ > 0) coding += ",";
      coding += field.value;
    }
  }
  if (lengths > 1) return Refuse(400, "the request has more than one Content-Length");
  if (lengths == 1) {
    std::string_view digits = Trimmed(length);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return Refuse(400, "the Content-Length is not a number");
  }
  if (encodings > 0) {
    if (lengths > 0) return Refuse(400, "the request has both Content-Length and Transfer-Encoding");
    if (version != "HTTP/1.1") return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    std::string_view list = coding, last = list;
    size_t comma = list.rfind(',');
    if (comma != std::string_view::npos) last = list.substr(comma + 1);
    if (!EqualsIgnoringCase(Trimmed(last), "chunked"))
      return Refuse(400, "the request's body is not chunked last");
    if (comma != std::string_view::npos) return Refuse(501, "only the chunked transfer coding is read");
  }
  if (hosts > 1) return Refuse(400, "the request has more than one Host");
  if (hosts == 0 && version == "HTTP/1.1") return Refuse(400, "the request has no Host");
  if (hosts == 1 && !IsHost(Trimmed(host))) return Refuse(400, "the Host is not a host name");
  return HeadVerdict{};
}

}  // namespace stubtool
