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

std::vector<MemoryLimit> ProcessMemoryLimits() {
  // A thread reserves the stack the program's image asks for in the address
  // space, and commits only what it uses.
  uint64_t stack = uint64_t{1} << 20;
  const auto* image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  if (image != nullptr) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    stack = nt->OptionalHeader.SizeOfStackReserve;
  }
  std::vector<MemoryLimit> limits{{AddressSpaceBytes(), stack}};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) limits.push_back({job.ProcessMemoryLimit, 0});
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) limits.push_back({job.JobMemoryLimit, 0});
  }
  return limits;
}

void* AllocatePages(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void FreePages(void* pages, size_t /*bytes*/) {
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}
