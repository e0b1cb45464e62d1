/*
 * Checks PhysicalMemoryBytes and AddressSpaceBytes against wide bounds, since the real values
 * depend on the host, and against an address-space limit the test sets itself.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "platform/winapi.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Also false when the limit cannot be read, so the test that relies on it is skipped and not
// failed.
bool AddressSpaceUnlimited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

TEST(PlatformMemory, PhysicalMemoryIsPlausible) {
  const uint64_t physical = PhysicalMemoryBytes();
  EXPECT_GE(physical, 64 * kMiB);
  EXPECT_LE(physical, uint64_t{64} << 40);
  EXPECT_EQ(physical % 4096, 0u);
}

TEST(PlatformMemory, AddressSpaceFitsTheWordSize) {
  if (!AddressSpaceUnlimited()) GTEST_SKIP() << "the process has an address-space limit";
  const uint64_t space = AddressSpaceBytes();
  if (sizeof(void*) == 4) {
    EXPECT_EQ(space, 3 * kGiB);
  } else {
    EXPECT_GE(space, uint64_t{1} << 40);
    EXPECT_GT(space, PhysicalMemoryBytes());
  }
}

TEST(PlatformMemory, AddressSpaceKeepsWithinTheProcessLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2 * kGiB) GTEST_SKIP() << "hard limit below 2 GiB";
  // Nothing may be allocated while the limit is low: a sanitizer build has
  // far more than this mapped already.
  rlimit lowered = old;
  // The extra 4096 bytes show that the exact limit comes back, not one rounded to whole GiB.
  lowered.rlim_cur = 2 * kGiB + 4096;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const uint64_t limited = AddressSpaceBytes();
  // Put back before the comparison, because reporting a failure allocates memory.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_EQ(limited, 2 * kGiB + 4096);
}

}  // namespace
