// Pieces shared by the POSIX implementations of the host calls; nothing
// outside src/platform/ and its tests includes this.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/winapi.h"

namespace posix {

// The Windows error codes this layer reports through GetLastError.
inline constexpr DWORD kErrorFileNotFound = 2;
inline constexpr DWORD kErrorPathNotFound = 3;
inline constexpr DWORD kErrorTooManyOpenFiles = 4;
inline constexpr DWORD kErrorAccessDenied = 5;
inline constexpr DWORD kErrorInvalidHandle = 6;
inline constexpr DWORD kErrorNotEnoughMemory = 8;
inline constexpr DWORD kErrorNoMoreFiles = 18;
inline constexpr DWORD kErrorGenFailure = 31;
inline constexpr DWORD kErrorFileExists = 80;
inline constexpr DWORD kErrorInvalidParameter = 87;
inline constexpr DWORD kErrorBrokenPipe = 109;
inline constexpr DWORD kErrorDiskFull = 112;
inline constexpr DWORD kErrorInvalidName = 123;
inline constexpr DWORD kErrorNegativeSeek = 131;
inline constexpr DWORD kErrorFilenameTooLong = 206;

// The descriptor behind a file handle; false (and the last error set) for
// a null or invalid handle.
bool DescriptorOf(HANDLE handle, int* fd);

// Never 0, so that callers testing "failed and last error set" see the failure.
DWORD ErrorFromErrno(int error);
// SetLastError(ErrorFromErrno(errno)).
void SetErrorFromErrno();

// Decodes one multi-byte sequence at text[0]; its length, or 0 when it is
// not well-formed UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included).
uint32_t DecodeSequence(const unsigned char* text, uint32_t* codePoint);

// 100 ns units from 1601-01-01 UTC; false when the instant has no FILETIME.
bool FileTimeFromTimespec(const timespec& time, FILETIME* fileTime);

// Attributes as the program reads them: 0x10 for a directory, otherwise the
// archive bit plus read-only when the owner may not write.
DWORD AttributesFromMode(mode_t mode);

// The lowest memory limit of the control groups that groupList (the text of
// /proc/self/cgroup) names and of the groups above them, found through the
// mounts in mountInfo (the text of /proc/self/mountinfo) below
// fileSystemRoot ("" for the real one); UINT64_MAX when none is set.
uint64_t ControlGroupMemoryLimit(const std::string& groupList, const std::string& mountInfo,
                                 const std::string& fileSystemRoot);

}  // namespace posix
