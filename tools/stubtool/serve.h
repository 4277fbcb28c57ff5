// stubtool serve: an HTTP origin that sends the signed installers of one
// directory, each stamped with the tag that the request asks for.
#pragma once

#include <string>
#include <vector>

namespace stubtool {

extern const char kServeHelp[];

// Runs the server until SIGTERM or SIGINT; the exit code (0, 1, or 2 for
// usage).
int RunServe(const std::vector<std::string>& args);

}  // namespace stubtool
