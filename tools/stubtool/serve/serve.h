// stubtool serve: an HTTP origin that sends the signed installers of one
// directory, each stamped with the tag that the request asks for.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace stubtool {

// Runs the server with the command line's options (name to value) and
// operands until SIGTERM or SIGINT; the exit code (0, 1, or 2 for usage).
int RunServe(const std::map<std::string, std::string>& options, const std::vector<std::string>& operands);

}  // namespace stubtool
