/*
 * Wraps a memfd whose /proc path resolves within this process while the descriptor is open, so the
 * object must outlive users of its path.
 */
#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

MemoryFile::MemoryFile(const char* label) : fd(memfd_create(label, MFD_CLOEXEC)) {
  if (fd < 0) Fault("memfd_create failed");
  // Opened again through its name, the file is this same memory.
  path = "/proc/self/fd/" + std::to_string(fd);
}

MemoryFile::~MemoryFile() { close(fd); }

void MemoryFile::Assign(const uint8_t* data, size_t size) {
  // Emptied first, so a shorter input keeps no tail of a longer one.
  if (ftruncate(fd, 0) != 0) Fault("ftruncate failed");
  size_t done = 0;
  while (done < size) {
    // pwrite may write less than asked.
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fault("pwrite failed");
    done += static_cast<size_t>(n);
  }
}

void Fault(const std::string& what) {
  std::fprintf(stderr, "FAULT: %s\n", what.c_str());
  std::abort();
}
