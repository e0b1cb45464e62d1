// The cycle count of a run comes from the processor itself.
#include <intrin.h>

#include "platform/winapi.h"

uint64_t ReadTimeStampCounter() { return __rdtsc(); }
