// A file that lives in memory and has a path: the reader and the encoder take
// their input by name, and a fuzzer's inputs should leave nothing on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MemoryFile {
 public:
  explicit MemoryFile(const char* label);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the whole content; aborts when the system refuses.
  void Assign(const uint8_t* data, size_t size);
  const std::string& Path() const { return path; }

 private:
  int fd;
  std::string path;
};

// Prints "FAULT: " and what to standard error and aborts, so that libFuzzer
// keeps the input; for properties that do not hold.
[[noreturn]] void Fault(const std::string& what);
