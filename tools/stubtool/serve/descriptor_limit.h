// File descriptors for the connections the server admits: checked against
// RLIMIT_NOFILE at start, so that running out of them while serving (a file
// that cannot be opened, a client that cannot be accepted) does not happen
// under the limits the server was given.
#pragma once

#include <stdint.h>
#include <sys/resource.h>

#include <string>

namespace stubtool {

// The descriptors the server may hold at once: one per connection of the
// main listener and of the metrics listener (`metrics_connections`, 0 with
// none), each worker thread's event descriptors and a file it maps, and a
// few more (standard streams, listeners, the directory, a reload's).
uint64_t DescriptorsNeeded(unsigned max_connections, unsigned threads, unsigned metrics_connections);

// What to do with the limit: keep it, raise the soft limit to `raise_to`,
// or refuse to start (`why` says so in one line).
struct DescriptorPlan {
  bool refuse = false;
  rlim_t raise_to = 0;  // 0: keep the limit
  std::string why;
};

// Pure: `needed` against a soft and a hard limit. The soft limit is raised
// to the hard one (or to `needed` when the hard one is unlimited); past the
// hard one the server refuses, naming --max-connections and --threads.
DescriptorPlan PlanDescriptors(uint64_t needed, rlim_t soft, rlim_t hard, unsigned max_connections,
                               unsigned threads);

// Reads the limit and acts on the plan; throws Error with its one line.
void EnsureDescriptors(uint64_t needed, unsigned max_connections, unsigned threads);

// True for an error that says the process or the system is short of
// descriptors or memory for now (EMFILE, ENFILE, ENOMEM): a request that
// meets it may succeed later, and is told so (503), never 404.
bool IsShortage(int error);

}  // namespace stubtool
