// -z: existing archives recompressed in place, one after another.
#pragma once

#include <cstdint>
#include <span>

#include "app/cleanup.h"
#include "app/file_workers.h"
#include "app/progress.h"
#include "core/settings.h"

// Recompresses every archive that the arguments (files, patterns or
// directories) name. An archive that fails is named in an error line and
// left as it was, and the next one follows; returns how many failed. A break
// or a failure of the run itself is thrown. run.stagingHandle must hold the
// run's staging file open; run.partialArchiveName and its handle are each
// new archive while it is being written beside its original.
uint32_t RecompressArchives(const Settings& settings, std::span<char* const> arguments, RunFiles& run,
                            const WorkerPlan& plan, ConsoleProgressLine& console);
