// The 32-bit program is linked large-address-aware: under 64-bit Windows it
// may plan with nearly 4 GiB of address space, not 2.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/winapi.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

bool UnderWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

TEST(WindowsMemory, PhysicalMemoryIsPlausible) {
  const uint64_t physical = PhysicalMemoryBytes();
  EXPECT_GE(physical, 64 * kMiB);
  EXPECT_LE(physical, uint64_t{64} << 40);
}

TEST(WindowsMemory, AddressSpaceFitsTheWordSize) {
  const uint64_t space = AddressSpaceBytes();
  if (sizeof(void*) == 4) {
    EXPECT_LT(space, 4 * kGiB);
    if (UnderWow64()) {
      EXPECT_GT(space, 3 * kGiB);
    }
  } else {
    EXPECT_GE(space, uint64_t{1} << 40);
  }
}

// The address space comes first, and each thread reserves the stack the
// program's image asks for in it.
TEST(WindowsMemory, LimitsBeginWithTheAddressSpaceAndCountThreads) {
  const std::vector<MemoryLimit> limits = ProcessMemoryLimits();
  ASSERT_FALSE(limits.empty());
  EXPECT_EQ(limits[0].bytes, AddressSpaceBytes());
  EXPECT_GE(limits[0].perThread, uint64_t{64} << 10);
  EXPECT_LE(limits[0].perThread, uint64_t{256} << 20);
}

}  // namespace
