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
  // Opens the stream over handle, a file the caller keeps open (for reading,
  // and for writing unless mode is "rb"); name is for failures. fclose()
  // writes what is buffered and lets go of the handle without closing it.
  // The stream reads and writes at a position of its own, never the
  // handle's, so that several streams may read one handle at once. As with
  // fopen, "r" starts at the beginning and "a" at the end; "w" empties the
  // file first. Non-zero on success.
  int OpenOver(HANDLE handle, const char* name, const char* mode);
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
  // The mode's one letter of "arw"; 0, after failing, for a mode that is not
  // one of fopen's.
  char ModeKind(const char* mode) const;
  // ReadFile and WriteFile at the stream's own position when it has one.
  BOOL SystemRead(void* destination, DWORD count, DWORD* read);
  BOOL SystemWrite(const void* source, DWORD count, DWORD* written);
  // Moves the stream's own position as SetFilePointer would; false, with the
  // last error set, before the file's start or past 64 bits.
  bool MoveOwnPosition(int64_t offset, int origin);
  // Throws text with the stream's path and the system's reason (none when
  // systemFailed is false: the call worked but moved fewer bytes).
  [[noreturn]] void Fail(const char* text, bool systemFailed = true) const;

  std::string path;  // as given to fopen, for failures
  HANDLE handle;  // nullptr when not open
  bool ownsHandle;   // false over a handle that the caller keeps
  bool positioned;   // reads and writes at ownPosition
  uint64_t ownPosition;
  uint32_t writing;
  uint8_t* buffer;
  uint8_t* position;
  uint32_t throwOnError;
  uint32_t available;
  uint32_t bufferSize;
};

// A new stream, opened with mode; failures thrown when throwOnError, 1 MiB buffer when buffered.
BigFile* QuickOpen(const char* name, const char* mode, bool throwOnError, bool buffered);
// The same over a handle that the caller keeps open (BigFile::OpenOver).
BigFile* QuickOpenOver(HANDLE handle, const char* name, const char* mode, bool throwOnError, bool buffered);
