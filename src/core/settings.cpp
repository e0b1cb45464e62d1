/*
 * Holds the global settings object and a function that assigns starting values to it; these repeat
 * the struct's initializers, so change both together.
 */
#include "core/settings.h"

Settings settings;

void SetDefaultSettings() {
  settings.numsplits = 120;
  settings.copyroutine = CopyRoutine::Standard;
  settings.runthreshold = 258;
  settings.window = 32768;
  settings.stagecount = 8;
  settings.noprepartition = false;
  settings.optimal = false;
  settings.xvalue = 0;
  settings.threads = 0;
  settings.recurse = false;
  settings.verbose = false;
  settings.yes = false;
  settings.recompress = false;
  settings.update = false;
  settings.latesttime = 0;
}
