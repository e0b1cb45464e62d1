// Memory on POSIX. The kernel does not report the address space a process
// may use, so it is the user half of this word size, within the process's
// own limit. The limits that count other things (the data segment, the
// control group's resident memory) are read as they are set.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/winapi.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// A 32-bit process keeps 3 GiB beside the kernel; 64-bit x86 and ARM user
// space reaches 2^47 with four levels of page tables.
constexpr uint64_t kUserAddressSpace = sizeof(void*) == 4 ? 3 * kGiB : uint64_t{1} << 47;
// A control group without a limit of its own reports one near 2^63.
constexpr uint64_t kNoGroupLimit = uint64_t{1} << 62;

// glibc reserves an arena of this size for each thread that allocates, until
// it has eight per processor.
#ifdef __GLIBC__
constexpr uint64_t kArenaReserve = sizeof(void*) == 4 ? kMiB : 64 * kMiB;
#else
constexpr uint64_t kArenaReserve = 0;
#endif

// The stack a new thread gets, as the C library will give it.
uint64_t ThreadStackBytes() {
  pthread_attr_t attributes;
  size_t stack = 0;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_getstacksize(&attributes, &stack) != 0) stack = 0;
    pthread_attr_destroy(&attributes);
  }
  const long page = sysconf(_SC_PAGESIZE);
  // Unknown: glibc's own default where the stack limit is unlimited.
  if (stack == 0) stack = 32 * kMiB;
  return stack + static_cast<uint64_t>(page > 0 ? page : 4096);  // the guard page
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// A limit as a control group's file gives it: digits, or "max" for none.
uint64_t GroupLimit(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return UINT64_MAX;
  const uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  return value >= kNoGroupLimit ? UINT64_MAX : value;
}

struct GroupMount {
  std::string root;   // the group the mount shows at its mount point
  std::string point;  // where it is mounted
  std::string limitFile;
};

// The mounts of the unified hierarchy and of version 1's memory controller.
std::vector<GroupMount> GroupMounts(const std::string& mountInfo) {
  std::vector<GroupMount> mounts;
  std::istringstream lines(mountInfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent device root point options [optional fields] - type source super-options
    const std::vector<std::string> fields = Fields(line, ' ');
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    const std::string options = dash + 3 < fields.size() ? "," + fields[dash + 3] + "," : "";
    if (type == "cgroup2") {
      mounts.push_back({fields[3], fields[4], "memory.max"});
    } else if (type == "cgroup" && options.find(",memory,") != std::string::npos) {
      mounts.push_back({fields[3], fields[4], "memory.limit_in_bytes"});
    }
  }
  return mounts;
}

// The lowest limit from the group's directory up to the mount point.
uint64_t LowestLimitUpFrom(const std::string& mountPoint, std::string group, const std::string& limitFile) {
  uint64_t lowest = UINT64_MAX;
  for (;;) {
    std::string text;
    if (ReadText(mountPoint + group + "/" + limitFile, &text)) {
      const uint64_t limit = GroupLimit(text);
      if (limit < lowest) lowest = limit;
    }
    if (group.empty()) return lowest;
    group.erase(group.rfind('/'));
  }
}

}  // namespace

uint64_t posix::ControlGroupMemoryLimit(const std::string& groupList, const std::string& mountInfo,
                                        const std::string& fileSystemRoot) {
  uint64_t lowest = UINT64_MAX;
  const std::vector<GroupMount> mounts = GroupMounts(mountInfo);
  std::istringstream lines(groupList);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy:controllers:path; the unified hierarchy is "0::path".
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const bool unified = line.compare(0, first, "0") == 0 && controllers == ",,";
    if (!unified && controllers.find(",memory,") == std::string::npos) continue;
    std::string path = line.substr(second + 1);
    for (const GroupMount& mount : mounts) {
      if ((mount.limitFile == "memory.max") != unified) continue;
      // A mount of a group below the root shows that group at its point;
      // a path outside what it shows is read from the point itself.
      std::string group = path;
      if (mount.root != "/") {
        group = path.compare(0, mount.root.size(), mount.root) == 0 ? path.substr(mount.root.size()) : "";
      }
      while (!group.empty() && group.back() == '/') group.pop_back();
      if ((!group.empty() && group[0] != '/') || group.find("/..") != std::string::npos) group.clear();
      const uint64_t limit = LowestLimitUpFrom(fileSystemRoot + mount.point, group, mount.limitFile);
      if (limit < lowest) lowest = limit;
    }
  }
  return lowest;
}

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

std::vector<MemoryLimit> ProcessMemoryLimits() {
  const uint64_t stack = ThreadStackBytes();
  // The address space holds every thread's stack and arena whole; the data
  // limit counts the stack (a writable private mapping) and only the part of
  // an arena in use, which is allocated memory; the control group counts
  // pages in use alone.
  std::vector<MemoryLimit> limits{{AddressSpaceBytes(), stack + kArenaReserve}};
  rlimit data{};
  if (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY) {
    limits.push_back({static_cast<uint64_t>(data.rlim_cur), stack});
  }
  std::string groupList;
  std::string mountInfo;
  if (ReadText("/proc/self/cgroup", &groupList) && ReadText("/proc/self/mountinfo", &mountInfo)) {
    const uint64_t group = posix::ControlGroupMemoryLimit(groupList, mountInfo, "");
    if (group != UINT64_MAX) limits.push_back({group, 0});
  }
  return limits;
}

void* AllocatePages(size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void* pages, size_t bytes) {
  if (pages != nullptr) munmap(pages, bytes);
}
