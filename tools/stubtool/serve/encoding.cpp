#include "serve/encoding.h"

#include "serve/http_text.h"

namespace stubtool {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A qvalue (RFC 9110, 12.4.2) in thousandths: "0" to "1", at most three
// decimals. -1 when malformed.
int ReadQ(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  if (text[1] != '.' || text.size() > 5) return -1;
  int scale = 100;
  for (size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value += (text[i] - '0') * scale;
  }
  return value > 1000 ? -1 : value;
}

// One element: "name" or "name;q=V" (other parameters are no part of the
// grammar: the element is skipped). False when malformed.
bool ReadElement(std::string_view element, std::string_view* name, int* q) {
  size_t semicolon = element.find(';');
  *name = Trim(element.substr(0, semicolon));
  if (name->empty()) return false;
  for (char c : *name)
    if (!IsTokenChar(c)) return false;
  *q = 1000;
  if (semicolon == std::string_view::npos) return true;
  std::string_view parameter = Trim(element.substr(semicolon + 1));
  size_t equals = parameter.find('=');
  if (equals == std::string_view::npos || !EqualsIgnoringCase(Trim(parameter.substr(0, equals)), "q")) return false;
  *q = ReadQ(Trim(parameter.substr(equals + 1)));
  return *q >= 0;
}

int IndexOf(Coding coding) { return static_cast<int>(coding); }

}  // namespace

const char* CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kZstd:
      return "zstd";
    case Coding::kIdentity:
    default:
      return "identity";
  }
}

bool ParseEncodings(std::string_view text, std::vector<Coding>* offered, std::string* error) {
  offered->clear();
  bool seen[kCodings] = {};
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view name = Trim(text.substr(0, comma));
    Coding coding;
    if (name == "gzip") coding = Coding::kGzip;
    else if (name == "zstd") coding = Coding::kZstd;
    else if (name == "identity") coding = Coding::kIdentity;
    else {
      *error = "--encodings takes gzip, zstd and identity, not \"" + std::string(name) + "\"";
      return false;
    }
    if (seen[IndexOf(coding)]) {
      *error = "--encodings names " + std::string(name) + " twice";
      return false;
    }
    seen[IndexOf(coding)] = any = true;
    if (coding != Coding::kIdentity) offered->push_back(coding);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return any;
}

Negotiated NegotiateCoding(const char* accept_encoding, const std::vector<Coding>& offered) {
  Negotiated result;
  if (accept_encoding == nullptr) return result;
  // The q-value each coding was given by name, and "*"'s; -1: not named.
  int named[kCodings] = {-1, -1, -1};
  int star = -1;
  std::string_view list = accept_encoding;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string_view name;
    int q = 0;
    if (!ReadElement(element, &name, &q)) continue;
    int* slot = nullptr;
    if (EqualsIgnoringCase(name, "*")) slot = &star;
    else if (EqualsIgnoringCase(name, "gzip") || EqualsIgnoringCase(name, "x-gzip")) slot = &named[IndexOf(Coding::kGzip)];
    else if (EqualsIgnoringCase(name, "zstd")) slot = &named[IndexOf(Coding::kZstd)];
    else if (EqualsIgnoringCase(name, "identity")) slot = &named[IndexOf(Coding::kIdentity)];
    // A name given twice keeps its highest q-value: a client is not
    // thought to refuse what it has also asked for.
    if (slot != nullptr && q > *slot) *slot = q;
  }
  // A coding is acceptable only when asked for, by name or by "*".
  // Identity is acceptable unless excluded, but preferred over a coding
  // asked for only when the client gives it the higher q-value itself:
  // "gzip;q=0.5" asks for gzip.
  auto acceptability = [&](Coding coding) {
    int q = named[IndexOf(coding)];
    if (q >= 0) return q;
    if (star >= 0) return star;
    return coding == Coding::kIdentity ? 1 : 0;
  };
  int best = 0;
  for (Coding coding : offered) {
    int q = acceptability(coding);
    if (q > best) {
      best = q;
      result.coding = coding;
    }
  }
  const int identity = acceptability(Coding::kIdentity);
  if (identity > best) result.coding = Coding::kIdentity;
  result.nothing_acceptable = best == 0 && identity == 0;
  return result;
}

}  // namespace stubtool
