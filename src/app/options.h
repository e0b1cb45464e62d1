// The command line's options: what a run is asked to do, read once into one
// value before any work starts.
#pragma once

#include "app/exclude_patterns.h"
#include "core/settings.h"

struct ParsedOptions {
  Settings settings;
  ExcludePatterns excludes;  // -e
  int firstName = 1;         // index of the first argument that is no option
};

// Reads the options that lead argv (argv[0] is the program's name, as main
// gets it). A bad option fails with its one-line text, thrown as const char*.
ParsedOptions ParseOptions(int argc, const char* const* argv);
