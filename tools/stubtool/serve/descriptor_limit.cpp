/*
 * Works out the descriptors needed from the configured connections and threads, decides against
 * the process limits in a pure step, and then applies that decision with setrlimit, so only
 * EnsureDescriptors touches the process.
 */
#include "serve/descriptor_limit.h"

#include <errno.h>

#include <cstring>

#include "core/error.h"

namespace stubtool {

uint64_t DescriptorsNeeded(unsigned max_connections, unsigned threads, unsigned metrics_connections) {
  // Per worker: its epoll descriptor, its wake-up descriptor and a file it
  // opens to map. The metrics listener adds its thread's two and its
  // listening socket.
  uint64_t needed = uint64_t{max_connections} + 3ull * threads + 16;
  // For example, 10,000 connections, 8 threads and 16 metrics connections need 10,000 + 24 + 16 +
  // 19 = 10,059.
  if (metrics_connections != 0) needed += metrics_connections + 3;
  return needed;
}

DescriptorPlan PlanDescriptors(uint64_t needed, rlim_t soft, rlim_t hard, unsigned max_connections,
                               unsigned threads) {
  DescriptorPlan plan;
  if (soft == RLIM_INFINITY || soft >= needed) return plan;
  if (hard == RLIM_INFINITY || hard >= needed) {
    // With soft 1,024, hard 524,288 and needed 10,059, the soft limit becomes 524,288.
    plan.raise_to = hard == RLIM_INFINITY ? static_cast<rlim_t>(needed) : hard;
    return plan;
  }
  plan.refuse = true;
  plan.why = "--max-connections " + Thousands(max_connections) + " with " + std::to_string(threads) +
             " threads needs " + Thousands(needed) + " file descriptors, and the limit is " + Thousands(hard) +
             ": lower --max-connections or raise the limit (ulimit -n, LimitNOFILE=)";
  return plan;
}

void EnsureDescriptors(uint64_t needed, unsigned max_connections, unsigned threads) {
  rlimit limit{};
  // When the limit cannot be read, nothing is checked and start-up goes on.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  DescriptorPlan plan = PlanDescriptors(needed, limit.rlim_cur, limit.rlim_max, max_connections, threads);
  if (plan.refuse) throw Error(plan.why);
  if (plan.raise_to == 0) return;
  // The hard limit is passed back unchanged.
  rlimit raised{plan.raise_to, limit.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    throw Error("--max-connections " + Thousands(max_connections) + " needs " + Thousands(needed) +
                " file descriptors, the limit is " + Thousands(limit.rlim_cur) + " and cannot be raised: " +
                std::strerror(errno));
}

bool IsShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace stubtool
