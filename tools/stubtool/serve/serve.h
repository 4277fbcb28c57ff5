// stubtool serve: an HTTP origin that sends the signed installers of one
// directory, each stamped with the tag that the request asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <vector>

#include "serve/encoding.h"
#include "tag/installer_tag_format.h"

namespace stubtool {

// The server's settings, as the command line gives them (its option table
// holds the defaults).
struct ServeOptions {
  std::string directory;
  std::string listen;                     // ADDR:PORT
  bool listen_given = false;              // not the default: refused with a socket from systemd
  std::string metrics_listen;             // ADDR:PORT; empty: on the main listener; "off": none
  unsigned threads = 0;                   // 0: one per processor
  unsigned max_connections = 0;           // at least 1
  unsigned max_per_client = 0;            // connections from one address; 0: no cap
  std::string trusted_proxies;            // CIDR,...: peers whose X-Forwarded-For names the client
  unsigned idle_timeout = 0;              // seconds, at least 1
  unsigned header_timeout = 0;            // seconds for a whole request head, at least 1
  size_t max_request_bytes = 0;
  std::optional<std::string> tag_pattern;  // RE2's syntax in its POSIX mode, matched whole
  std::optional<std::string> tag_pattern_file;  // the same, read from a file at start and on SIGHUP
  tag::TagForm tag_form = tag::TagForm::kCertificate;  // of the tags stamped
  std::string cache_control;
  unsigned drain_seconds = 0;
  std::chrono::milliseconds sweep{0};     // how often released files are let go
  std::vector<Coding> encodings;          // offered, in order of preference; empty: identity only
  std::string cache_dir;                  // empty: $CACHE_DIRECTORY, else a private one
  uint64_t cache_max_bytes = 0;
  unsigned precompress_threads = 1;
};

// Serves until SIGTERM or SIGINT, then lets the downloads under way finish
// (a second one ends that at once); SIGHUP reloads.
// Throws UsageError for settings it cannot use (a pattern that does not
// compile, a socket from systemd as well as --listen) and Error when it
// cannot start (a missing directory, a port in use). The command line's own
// checks (one line of --cache-control, one source of the tag pattern) are
// the CLI's, made before.
void RunServe(const ServeOptions& options);

}  // namespace stubtool
