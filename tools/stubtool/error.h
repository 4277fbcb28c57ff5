// Every failure stubtool reports: one line that names the file and the reason.
#pragma once

#include <stdexcept>

namespace stubtool {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace stubtool
