// The host calls the program is written against. On Windows they are the
// system's own; elsewhere this layer provides them with the arguments and
// results the program relies on, and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Some of the system's calls promise less than the program relies on, so the
// program's uses of them go to versions that add the missing part (in
// src/platform/windows_*.cpp):
// - The ANSI calls (the A names) give names in the ANSI code page, which
//   lacks most of the world's characters, and a path within 260 characters.
//   The program's strings are UTF-8, as on POSIX: these versions take and give
//   UTF-8, call the wide versions, and take paths up to the system's 32,767
//   characters. A relative path is resolved against the program's current
//   directory, which is kept here because the system's may not be that long.
// - CharToOemA never keeps a name that the OEM code page cannot hold: it puts
//   the nearest or a default character in place, and two names may become one.
//   This one takes UTF-8 and keeps such a name as UTF-8 instead; see
//   LastOemConversionKeptUtf8.
// - SetConsoleCtrlHandler may block while a handler runs, and the break handler
//   waits for the main thread. This one keeps the program's handlers in a list
//   of its own, so that adding or removing one never waits for a handler.
// - _getch blocks on until a key comes, through a break, and gives -1 without a
//   console. This one gives Esc (27) when a break is pending or nothing can be read.

// WIN32_FIND_DATAA with room for a name of 259 UTF-16 units as UTF-8.
struct VelmorzeFindData {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH * 3];
  char cAlternateFileName[14 * 3];
};

HANDLE VelmorzeCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD attributes, HANDLE templateFile);
BOOL VelmorzeDeleteFile(LPCSTR name);
BOOL VelmorzeMoveFileEx(LPCSTR existing, LPCSTR target, DWORD flags);
DWORD VelmorzeGetFileAttributes(LPCSTR name);
BOOL VelmorzeSetFileAttributes(LPCSTR name, DWORD attributes);
DWORD VelmorzeGetCurrentDirectory(DWORD size, LPSTR buffer);
BOOL VelmorzeSetCurrentDirectory(LPCSTR path);
DWORD VelmorzeGetFullPathName(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
HANDLE VelmorzeFindFirstFile(LPCSTR pattern, VelmorzeFindData* data);
BOOL VelmorzeFindNextFile(HANDLE find, VelmorzeFindData* data);
DWORD VelmorzeGetTempPath(DWORD size, LPSTR buffer);
UINT VelmorzeGetTempFileName(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName);
BOOL VelmorzeCharToOem(LPCSTR source, LPSTR destination);
BOOL VelmorzeSetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
int VelmorzeGetch();
// The program's start: the system gives the command line in UTF-16, and a
// console shows the OEM code page unless told otherwise.
// The arguments in UTF-8, kept until the program ends.
char** Utf8Arguments(int argc, wchar_t** argv);
// Text written to the console is shown as UTF-8 until the program ends, when
// the console's own setting comes back. Output that goes elsewhere is bytes.
void ShowConsoleOutputAsUtf8();

#define WIN32_FIND_DATAA VelmorzeFindData
#define CreateFileA VelmorzeCreateFile
#define DeleteFileA VelmorzeDeleteFile
#define MoveFileExA VelmorzeMoveFileEx
#define GetFileAttributesA VelmorzeGetFileAttributes
#define SetFileAttributesA VelmorzeSetFileAttributes
#define GetCurrentDirectoryA VelmorzeGetCurrentDirectory
#define SetCurrentDirectoryA VelmorzeSetCurrentDirectory
#define GetFullPathNameA VelmorzeGetFullPathName
#define FindFirstFileA VelmorzeFindFirstFile
#define FindNextFileA VelmorzeFindNextFile
#define GetTempPathA VelmorzeGetTempPath
#define GetTempFileNameA VelmorzeGetTempFileName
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

// GetLastError codes the program tells apart.
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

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

// A read or write at a file position of its own (Offset, OffsetHigh), which
// leaves the handle's position alone; only these fields are used.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// Files. Handles are opaque; the last error is per thread.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD attributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
BOOL FlushFileBuffers(HANDLE file);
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

// The width in columns of the terminal or console that standard output
// shows on; 0 when standard output goes elsewhere (a file, a pipe) or the
// width is not known.
uint32_t ConsoleColumns();

// True when standard output is a terminal or console, where a line can be
// drawn over in place; false for a file, a pipe or a device.
bool StandardOutputIsTerminal();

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

// An instant as the host keeps it for a file: seconds from 1970-01-01 UTC and
// the nanoseconds within the second.
struct FileInstant {
  int64_t seconds;
  uint32_t nanoseconds;
  friend bool operator==(const FileInstant&, const FileInstant&) = default;
};

// What tells whether an open file is still as it was, and what its
// replacement keeps of it.
struct FileState {
  FileIdentity identity;
  uint64_t size;
  uint64_t links;  // names (hard links) the file has
  FileInstant lastAccess;
  FileInstant lastWrite;
};

// The state of the file open in file; false (and the last error set) when
// the host cannot tell.
bool GetOpenFileState(HANDLE file, FileState* state);

// Creates a new file for the run itself in directory, named prefix (up to
// three characters), four hex digits and ".tmp", exclusively: never through
// a name that exists already, a symbolic link included. It is open for
// reading and writing and, on POSIX, readable and writable by its owner
// alone (0600). Returns its handle and puts its name in tempFileName (room
// for kHostPathLimit + 1 bytes); INVALID_HANDLE_VALUE, with the last error
// set, when none can be made.
HANDLE CreateTempFile(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName);

// True when name itself (a final symbolic link not followed) still names the
// file open in file: no other process has put something else in its place.
bool NameStillNamesFile(LPCSTR name, HANDLE file);

// Gives file, open under name, the name target in one step, replacing what
// target named (also a read-only file on Windows). The caller has checked
// that name still names file. False, with the last error set, on failure.
BOOL MoveOpenFile(HANDLE file, LPCSTR name, LPCSTR target);

// Deletes the file open in file, created under name, when name still names
// it; the handle stays open. True when nothing of it is left under name.
BOOL DeleteOpenFile(HANDLE file, LPCSTR name);

// The file that path reaches through symbolic links, as a full path with
// every link resolved; path itself when its last component is no link, when
// the link leads nowhere, or where the host has no such links (Windows).
std::string ResolveFileLinks(LPCSTR path);

// The host's own words for the last error on this thread, one line without a
// final period; empty when there was none.
const char* LastErrorText();

// The POSIX mode of what path names (type bits included), links followed;
// false where the host has no such mode (Windows) or path names nothing.
bool GetFileMode(LPCSTR path, uint32_t* mode);
// The same for what path itself names, a symbolic link not followed.
bool GetLinkMode(LPCSTR path, uint32_t* mode);

// How the host tells names apart: Windows ignores the case of letters, POSIX
// file systems compare bytes.
#ifdef _WIN32
inline constexpr bool kHostNamesIgnoreCase = true;
#else
inline constexpr bool kHostNamesIgnoreCase = false;
#endif

// Windows paths may begin with a drive letter and a colon ("C:name").
#ifdef _WIN32
inline constexpr bool kHostHasDriveLetters = true;
#else
inline constexpr bool kHostHasDriveLetters = false;
#endif

// True for a character that ends a path component: "/" and "\" on Windows,
// only "/" on POSIX, where a backslash is part of a name.
constexpr bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The "version made by" host of the members: 0 (MS-DOS) on Windows, where
// names go in the OEM code page and the attributes are the DOS ones; 3 (Unix)
// on POSIX, where names are the file system's bytes and the upper 16 bits of
// the external attributes carry the file's mode.
#ifdef _WIN32
inline constexpr uint8_t kZipHostSystem = 0;
#else
inline constexpr uint8_t kZipHostSystem = 3;
#endif

// The name a member records for a relative path ("/" between components):
// on Windows in the OEM code page when every character survives the round
// trip, else UTF-8; on POSIX the bytes as they are.
struct ZipName {
  std::string stored;  // the records' name field
  bool utf8 = false;   // the records carry the UTF-8 flag (bit 11): a UTF-8 name that is not ASCII
  // The name as UTF-8 where stored is a non-ASCII name in the OEM code page,
  // which a reader on another system cannot know; empty otherwise. The
  // records then carry it in a Unicode Path extra field.
  std::string unicodePath;
};
ZipName ZipStoredName(LPCSTR name);

// The absolute path of the directory that path names (with or without a
// final separator). On POSIX ".." and links are resolved as the
// file system resolves them; Windows resolves ".." on the text, as it does
// itself. False (and the last error set) when path names no directory that
// can be reached.
bool ResolveDirectoryPath(LPCSTR path, std::string* full);

// Gives replacement, a file this run made to take the place of the file open
// in replaced, what that one has beyond its bytes: on POSIX its owner and
// group (where the host lets this process give them), its extended
// attributes (where the file system keeps them) and its permissions; on
// Windows its hidden, system, archive and read-only attributes. With replaced
// null, the permissions any new file there gets (on POSIX 0666 less the
// umask). What the file systems cannot keep or this process may not give is
// left out; false, with the last error set, only on another failure.
BOOL CopyReplacedFileMode(HANDLE replaced, HANDLE replacement);
// Sets the last access and last write times of the file open in file. False,
// with the last error set, when they cannot be set.
BOOL SetOpenFileTimes(HANDLE file, const FileInstant& lastAccess, const FileInstant& lastWrite);

// The memory a run may plan with, in bytes. PhysicalMemoryBytes is the
// machine's installed memory, 0 when the host does not tell. AddressSpaceBytes
// is the virtual address space this process may use: a 32-bit Windows process
// gets 2 GiB, or about 4 GiB under 64-bit Windows when it is linked
// large-address-aware; on POSIX a 32-bit process gets 3 GiB and a 64-bit one
// the 128 TiB of its user half, either within the process's address-space
// limit when one is set. Never 0.
uint64_t PhysicalMemoryBytes();
uint64_t AddressSpaceBytes();

// A limit on what this process may hold, and what each thread it starts
// takes from that limit beside what the thread allocates (its stack, and
// where the C library reserves an allocation arena per thread, that arena),
// in bytes.
struct MemoryLimit {
  uint64_t bytes;
  uint64_t perThread;
};
// Every limit on this process's memory that the host tells of: the address
// space (as AddressSpaceBytes gives it) first; on POSIX then the data-segment
// limit (RLIMIT_DATA) where one is set and the lowest memory limit of the
// control groups that hold the process and of those above them (memory.max,
// or version 1's memory.limit_in_bytes); on Windows the memory limits of the
// jobs the process runs in.
std::vector<MemoryLimit> ProcessMemoryLimits();

// Memory straight from the system, given back to it at once when freed, so
// that what a buffer held does not stay with the allocator once it is let
// go. AllocatePages gives null when the system has none; bytes is above 0.
void* AllocatePages(size_t bytes);
void FreePages(void* pages, size_t bytes);

// The longest path the host takes, in bytes of the program's strings (UTF-8),
// the terminator not counted.
#ifdef _WIN32
inline constexpr size_t kHostPathLimit = 32767 * 3;
#else
inline constexpr size_t kHostPathLimit = 4095;
#endif
