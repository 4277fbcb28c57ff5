// Prints the option table's long texts for the manual page (make_help.py):
// one line per option that has one, "COMMAND<tab>SYNOPSIS<tab>TEXT". Built
// and run at build time only.
#include <iostream>

#include "cli/options.h"

int main() {
  for (const stubtool::cli::Option& option : stubtool::cli::Options())
    if (!option.details.empty())
      std::cout << option.command << '\t' << stubtool::cli::Synopsis(option) << '\t' << option.details << '\n';
  return std::cout.flush() ? 0 : 1;
}
