// The stream through which every file is read and written: a thin layer over
// an operating-system handle with 64-bit offsets and an optional buffer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winapi.h"

class BigFile {
 public:
  BigFile();
  ~BigFile();
  BigFile(const BigFile&) = delete;
  BigFile& operator=(const BigFile&) = delete;

  void SetThrowOnError(uint32_t flag);
  bool EnableBuffering(uint32_t size);
  int fopen(const char* name, const char* mode);  // non-zero on success; name kept for failures
  int fclose();                                   // 0, or -1
  // For a file about to be deleted: what the write buffer still holds is
  // dropped, so that the next fclose() only closes the handle.
  void DiscardBuffer();
  uint32_t fread(void* destination, uint32_t size, uint32_t count);  // bytes delivered
  uint32_t fwrite(const void* source, uint32_t size, uint32_t count); // bytes accepted
  int fseek(int64_t offset, int origin);          // 0, -1 origin, -2 system, -3 flush
  uint64_t fsize();
  HANDLE GetHandle() const { return handle; }
  bool IsOpen() const { return handle != nullptr; }

 private:
  uint32_t FlushBuffer(uint32_t count);
  // Throws text with the stream's path and the system's reason (none when
  // systemFailed is false: the call worked but moved fewer bytes).
  [[noreturn]] void Fail(const char* text, bool systemFailed = true) const;

  std::string path;  // as given to fopen, for failures
  HANDLE handle;  // nullptr when not open
  uint32_t writing;
  uint8_t* buffer;
  uint8_t* position;
  uint32_t throwOnError;
  uint32_t available;
  uint32_t bufferSize;
};

// A new stream, opened with mode; failures thrown when throwOnError, 1 MiB buffer when buffered.
BigFile* QuickOpen(const char* name, const char* mode, bool throwOnError, bool buffered);
