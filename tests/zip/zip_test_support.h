// Small helpers for the archive tests: a private directory per test and
// little-endian field access on files read back whole.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zip_test {

namespace fs = std::filesystem;

// A byte of an archive in memory at a 64-bit offset (size_t is 32 bits on the
// 32-bit Windows build).
inline uint8_t& ByteAt(std::vector<uint8_t>& bytes, uint64_t offset) { return bytes[static_cast<size_t>(offset)]; }

// Makes a directory on construction and removes it with its contents on destruction. Streams on
// files inside should be declared after it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // This is null outside a running test, so a TempDir may be created only inside one.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The clock value separates directories that the same test makes in turn.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("velmorze_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(stamp));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed removal cannot
    // escape the destructor.
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::vector<uint8_t> ReadAll(const std::string& name) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8;
}

// The bytes 50 4B 05 06 give 0x4B50 | 0x0605 << 16 = 0x06054B50. Reading past the end throws,
// through at().
inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return Le16(b, at) | Le16(b, at + 2) << 16;
}

// Bytes from a seeded generator, different enough that nothing compresses.
inline std::vector<uint8_t> SeededBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace zip_test
