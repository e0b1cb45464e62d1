// Memory on Windows, as the system reports it for this process: the total
// virtual space already reflects the word size and large-address awareness.
#include "platform/winapi.h"

namespace {

bool ReadMemoryStatus(MEMORYSTATUSEX* status) {
  status->dwLength = sizeof *status;
  return GlobalMemoryStatusEx(status) != FALSE;
}

}  // namespace

uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  return ReadMemoryStatus(&status) ? status.ullTotalPhys : 0;
}

uint64_t AddressSpaceBytes() {
  MEMORYSTATUSEX status{};
  if (ReadMemoryStatus(&status)) return status.ullTotalVirtual;
  // The least any process of this word size gets.
  return sizeof(void*) == 4 ? uint64_t{2} << 30 : uint64_t{8} << 40;
}

void* AllocatePages(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void FreePages(void* pages, size_t /*bytes*/) {
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}
