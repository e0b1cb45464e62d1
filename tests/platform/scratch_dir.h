// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A path of the program's (UTF-8 on every host) for the standard library,
// which reads a narrow string in the ANSI code page on Windows.
inline std::filesystem::path FsPath(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

class ScratchDir {
 public:
  ScratchDir() {
#ifdef _WIN32
    // No mkdtemp there: _mktemp finds a free name and the directory claims it.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmorze-scratch-XXXXXX").generic_string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (_mktemp(name.data()) == nullptr || !std::filesystem::create_directory(name.data())) {
      ADD_FAILURE() << "mkdtemp failed";
    }
#else
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/velmorze-scratch-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
#endif
    path_ = name.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Read-only files and directories must not stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      chmod(it->path().string().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The directory, without a trailing "/".
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file (creating its directories) and returns its full path.
  std::string Write(const std::string& relative, const std::string& contents = "x") const {
    const std::string full = *this / relative;
    std::filesystem::create_directories(FsPath(full).parent_path());
    std::ofstream(FsPath(full), std::ios::binary) << contents;
    return full;
  }
  std::string MakeDir(const std::string& relative) const {
    const std::string full = *this / relative;
    std::filesystem::create_directories(FsPath(full));
    return full;
  }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
