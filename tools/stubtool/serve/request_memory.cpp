/*
 * Builds the 414 refusal's text, naming the target's size, the limit derived from
 * --max-request-bytes and that option's raw value.
 */
#include "serve/request_memory.h"

#include "core/error.h"

namespace stubtool {

std::string MaxTargetRefusal(size_t size, size_t max_request_bytes) {
  // With --max-request-bytes 16384, the limit named is MaxTargetBytes(16384), 8192 bytes.
  return "the request target is " + Thousands(size) + " bytes, longer than the " +
         Thousands(MaxTargetBytes(max_request_bytes)) + " that --max-request-bytes " +
         std::to_string(max_request_bytes) + " allows: a server for longer tags needs a larger --max-request-bytes";
}

}  // namespace stubtool
