// The host calls the program is written against. On Windows they are the
// system's own; elsewhere this layer provides them with the arguments and
// results the program relies on, and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max stay usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <conio.h>
#include <cstdlib>
// Left over from 16-bit Windows, and ordinary names in C++.
#undef far
#undef near

// Three of the system's calls promise less than the program relies on, so the
// program's uses of them go to versions that add the missing part (in
// src/platform/windows_*.cpp):
// - CharToOemA never keeps a name that the OEM code page cannot hold: it puts
//   the nearest or a default character in place, and two names may become one.
//   This one keeps such a name as UTF-8 instead; see LastOemConversionKeptUtf8.
// - SetConsoleCtrlHandler may block while a handler runs, and the break handler
//   waits for the main thread. This one keeps the program's handlers in a list
//   of its own, so that adding or removing one never waits for a handler.
// - _getch blocks on until a key comes, through a break, and gives -1 without a
//   console. This one gives Esc (27) when a break is pending or nothing can be read.
BOOL VelmorzeCharToOem(LPCSTR source, LPSTR destination);
BOOL VelmorzeSetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
int VelmorzeGetch();
#define CharToOemA VelmorzeCharToOem
#define SetConsoleCtrlHandler VelmorzeSetConsoleCtrlHandler
#define _getch VelmorzeGetch

#else

using BOOL = int;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using WORD = uint16_t;
using HANDLE = void*;
using LPCSTR = const char*;
using LPSTR = char*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD MAX_PATH = 260;

// CreateFileA
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));

// SetFilePointer
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// File attributes
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Console control events
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};

// The calling convention of functions the system calls back (stdcall on
// 32-bit Windows); there is only one here.
#define WINAPI

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Files. Handles are opaque; the last error is per thread.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD attributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
BOOL SetEndOfFile(HANDLE file);
BOOL CloseHandle(HANDLE object);
DWORD GetLastError();
void SetLastError(DWORD code);
BOOL DeleteFileA(LPCSTR name);
// Only MOVEFILE_REPLACE_EXISTING is known; without it an existing target fails.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;
BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);

// Time
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
void GetSystemTime(SYSTEMTIME* time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime);
BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate, WORD* dosTime);
DWORD GetTickCount();

// Directories
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
DWORD GetFileAttributesA(LPCSTR name);
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName);

// Console
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
BOOL CharToOemA(LPCSTR source, LPSTR destination);
int _getch();
void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext);

#endif

// Not part of either system's API: these fill the gaps between the two.

// The processor's time-stamp counter (a monotonic nanosecond clock where there is none).
uint64_t ReadTimeStampCounter();

// True when CharToOemA had to keep the name as UTF-8 because the OEM code page
// lacks one of its characters (the name is then stored with the ZIP UTF-8 flag).
bool LastOemConversionKeptUtf8();

// Set once a console break has been delivered to the handlers; blocking console
// reads give up when it is set so that the main thread can clean up.
bool ConsoleBreakPending();

// What tells one file from another, whatever name reached it (links, "..",
// another spelling): the device and inode on POSIX, the volume serial number
// and file index on Windows. Directories have one too.
struct FileIdentity {
  uint64_t volume;
  uint64_t index;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what path names, links followed; false (and the last error
// set) when it names nothing.
bool GetFileIdentity(LPCSTR path, FileIdentity* identity);

// The host's own words for the last error on this thread, one line without a
// final period; empty when there was none.
const char* LastErrorText();

// The POSIX mode of what path names (type bits included), links followed;
// false where the host has no such mode (Windows) or path names nothing.
bool GetFileMode(LPCSTR path, uint32_t* mode);

// Gives replacement, a file this run made to take the place of replaced, the
// permissions of replaced; when replaced names nothing, those a file newly
// created there would get (on POSIX 0666 less the umask). False, with the last
// error set, when the file system keeps no such permissions or refuses them.
BOOL CopyReplacedFileMode(LPCSTR replaced, LPCSTR replacement);

// The longest path the host takes, in bytes of the program's strings (UTF-8),
// the terminator not counted.
#ifdef _WIN32
inline constexpr size_t kHostPathLimit = 32767 * 3;
#else
inline constexpr size_t kHostPathLimit = 4095;
#endif
