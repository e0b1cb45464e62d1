/*
 * Checks the figures for physical memory, address space, process limits and control group limits
 * that the platform layer reports. Two tests lower a soft limit with setrlimit, take one reading
 * and restore the old value before judging it, so a failed expectation cannot leave the limit low
 * for later tests. The control group cases leave the host's settings alone: groups and mounts are
 * passed as text, and the limit files lie in a ScratchDir that serves as the root.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/winapi.h"
#include "platform/scratch_dir.h"

namespace {

// 64-bit on every target, so that products such as 8 * kGiB do not overflow where size_t has 32
// bits.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Also false when the limit cannot be read, which makes the caller skip rather than judge an
// unknown limit.
bool AddressSpaceUnlimited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

TEST(PlatformMemory, PhysicalMemoryIsPlausible) {
  const uint64_t physical = PhysicalMemoryBytes();
  EXPECT_GE(physical, 64 * kMiB);
  EXPECT_LE(physical, uint64_t{64} << 40);
  // Memory comes in whole pages, so a remainder would point to a wrong unit or a bad
  // multiplication.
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
  // A soft limit cannot be set above the hard one, so such a host cannot run this test.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2 * kGiB) GTEST_SKIP() << "hard limit below 2 GiB";
  // Nothing may be allocated while the limit is low: a sanitizer build has
  // far more than this mapped already.
  rlimit lowered = old;
  // The extra 4096 bytes show that the limit comes back exactly, not rounded to a GiB.
  lowered.rlim_cur = 2 * kGiB + 4096;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const uint64_t limited = AddressSpaceBytes();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_EQ(limited, 2 * kGiB + 4096);
}

TEST(PlatformMemory, LimitsBeginWithTheAddressSpaceAndCountThreads) {
  const std::vector<MemoryLimit> limits = ProcessMemoryLimits();
  ASSERT_FALSE(limits.empty());
  EXPECT_EQ(limits[0].bytes, AddressSpaceBytes());
  // Every thread reserves a stack of its own there.
  EXPECT_GE(limits[0].perThread, uint64_t{64} << 10);
}

TEST(PlatformMemory, TheDataLimitCountsEveryThreadsStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is far above any data limit";
#endif
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 8 * kGiB) GTEST_SKIP() << "hard limit below 8 GiB";
  rlimit lowered = old;
  lowered.rlim_cur = 8 * kGiB;
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &lowered), 0);
  // Unlike in the address-space test, the vector is allocated while the limit is lowered; 8 GiB
  // leaves room for it.
  const std::vector<MemoryLimit> limits = ProcessMemoryLimits();
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &old), 0);
  bool found = false;
  for (const MemoryLimit& limit : limits) {
    // Searched for by size, because only the first entry has a fixed place.
    if (limit.bytes != 8 * kGiB) continue;
    found = true;
    EXPECT_GE(limit.perThread, uint64_t{64} << 10);
    EXPECT_LE(limit.perThread, limits[0].perThread);
  }
  EXPECT_TRUE(found);
}

// Control groups: the lowest limit of the process's group and of those above
// it, under the mount that shows them, "max" and version 1's near-2^63
// values meaning none.
TEST(PlatformMemory, ControlGroupLimitsAreReadUpToTheRoot) {
  const std::string unified =
      "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string version1 =
      "31 25 0:27 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "32 25 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  struct Case {
    const char* name;
    std::string groups;
    std::string mounts;
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t expected;
  };
  // In the version 1 case the mount shows "/docker/abc" at "/sys/fs/cgroup/memory", so the group
  // "/docker/abc/job" is read from "memory/job". Its value means no limit, and the parent's
  // 268435456 gives 256 MiB. The two 1 MiB files, one above the mount point and one under the cpu
  // mount, must not be read, or they would win as the lowest.
  const Case cases[] = {
      {"a parent's limit binds its children", "0::/user/app\n", unified,
       {{"sys/fs/cgroup/user/app/memory.max", "max\n"}, {"sys/fs/cgroup/user/memory.max", "536870912\n"}},
       512 * kMiB},
      {"the lowest of them", "0::/user/app\n", unified,
       {{"sys/fs/cgroup/user/app/memory.max", "104857600\n"}, {"sys/fs/cgroup/user/memory.max", "536870912\n"}},
       100 * kMiB},
      {"none set", "0::/user/app\n", unified, {{"sys/fs/cgroup/user/app/memory.max", "max\n"}}, UINT64_MAX},
      {"a group whose directory is not there", "0::/gone\n", unified, {{"sys/fs/cgroup/memory.max", "max\n"}},
       UINT64_MAX},
      {"version 1 under a mount of its own group", "5:cpu:/docker/abc\n4:memory:/docker/abc/job\n", version1,
       {{"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"},
        {"sys/fs/cgroup/memory.limit_in_bytes", "1048576\n"},
        {"sys/fs/cgroup/cpu/docker/abc/job/memory.limit_in_bytes", "1048576\n"}},
       256 * kMiB},
      {"the unified hierarchy beside version 1", "4:memory:/docker/abc\n0::/svc\n", version1 + unified,
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/svc/memory.max", "209715200\n"}},
       200 * kMiB},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir tree;
    for (const auto& [path, text] : test.files) tree.Write(path, text);
    // The mount points in the text are absolute; the last argument is put before them, so
    // "/sys/fs/cgroup" is looked up inside the scratch tree.
    EXPECT_EQ(posix::ControlGroupMemoryLimit(test.groups, test.mounts, tree.path()), test.expected);
  }
}

}  // namespace
