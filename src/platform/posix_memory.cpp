// Memory on POSIX. The kernel does not report the address space a process
// may use, so it is the user half of this word size, within the process's
// own limit.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "platform/winapi.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// A 32-bit process keeps 3 GiB beside the kernel; 64-bit x86 and ARM user
// space reaches 2^47 with four levels of page tables.
constexpr uint64_t kUserAddressSpace = sizeof(void*) == 4 ? 3 * kGiB : uint64_t{1} << 47;

}  // namespace

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t AddressSpaceBytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(limit.rlim_cur) < kUserAddressSpace) {
    return static_cast<uint64_t>(limit.rlim_cur);
  }
  return kUserAddressSpace;
}

void* AllocatePages(size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void* pages, size_t bytes) {
  if (pages != nullptr) munmap(pages, bytes);
}
