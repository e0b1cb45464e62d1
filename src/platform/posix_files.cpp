// Files on POSIX: a handle is the descriptor plus one, so that descriptor 0
// never looks like a null handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/winapi.h"

namespace {

// Gives the program Windows-style file calls on top of open, read, write, lseek and stat.
// CreateFileA packs a descriptor into a handle; the calls on an open file unpack it with
// DescriptorOf, run the system call and, when it fails, turn errno into a Windows code through
// SetErrorFromErrno. The outcome is kept per thread in lastError and lastErrno, which GetLastError
// and LastErrorText read, so a caller must ask before its next call on that thread overwrites
// them. A successful SetFilePointer or GetFileSize clears the error because the failure value can
// also be a real result.
thread_local DWORD lastError = 0;
// The errno behind lastError, for the host's own words; 0 when the error was
// set without one.
thread_local int lastErrno = 0;

// An errno that says what a Windows code set without one says.
int ErrnoForCode(DWORD code) {
  // Not an exact inverse of ErrorFromErrno, which folds several errno values into one code: EISDIR
  // becomes kErrorAccessDenied there, and that comes back as EACCES here. A code with no entry
  // gives 0, which makes LastErrorText print the number.
  switch (code) {
    case posix::kErrorFileNotFound:
    case posix::kErrorPathNotFound: return ENOENT;
    case posix::kErrorTooManyOpenFiles: return EMFILE;
    case posix::kErrorAccessDenied: return EACCES;
    case posix::kErrorInvalidHandle: return EBADF;
    case posix::kErrorNotEnoughMemory: return ENOMEM;
    case posix::kErrorFileExists: return EEXIST;
    case posix::kErrorInvalidName:
    case posix::kErrorNegativeSeek:
    case posix::kErrorInvalidParameter: return EINVAL;
    case posix::kErrorBrokenPipe: return EPIPE;
    case posix::kErrorDiskFull: return ENOSPC;
    case posix::kErrorFilenameTooLong: return ENAMETOOLONG;
    default: return 0;
  }
}

// Descriptor 0 becomes handle value 1, descriptor 5 becomes 6. The argument must come from a
// successful open, since -1 would wrap round to a null handle.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd) + 1); }

}  // namespace

namespace posix {

bool DescriptorOf(HANDLE handle, int* fd) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  // The bound keeps the cast to int from going negative: 0x80000000 is the largest value that
  // passes and gives descriptor 0x7FFFFFFF. Passing says nothing about the descriptor being open;
  // that shows when a system call fails with EBADF.
  if (value == 0 || handle == INVALID_HANDLE_VALUE || value - 1 > 0x7FFFFFFFu) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *fd = static_cast<int>(value - 1);
  return true;
}

// Anything unlisted falls to kErrorGenFailure, such as EXDEV from a rename across file systems,
// and so does 0.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    default: return kErrorGenFailure;
  }
}

void SetErrorFromErrno() {
  // Copied before anything else can change errno, so this must be called straight after the
  // failing system call. lastErrno is stored after SetLastError because that call zeroes it.
  const int error = errno;
  SetLastError(ErrorFromErrno(error));
  lastErrno = error;
}

}  // namespace posix

DWORD GetLastError() { return lastError; }

// Forgets the errno of an earlier failure too; otherwise LastErrorText would describe the new code
// in the old failure's words.
void SetLastError(DWORD code) {
  lastError = code;
  lastErrno = 0;
}

const char* LastErrorText() {
  thread_local char text[160];
  if (lastError == 0) return "";
  const int error = lastErrno != 0 ? lastErrno : ErrnoForCode(lastError);
  if (error == 0) {
    std::snprintf(text, sizeof(text), "error %u", static_cast<unsigned>(lastError));
    return text;
  }
  // The host's "File too large" would read as the program's own refusal of
  // a large input; this is a limit on the file being written.
  if (error == EFBIG) return "File size limit exceeded";
  // The GNU form: it may return a static text instead of filling the buffer.
  return strerror_r(error, text, sizeof(text));
}

namespace {

// stat() with the layer's errors: false (and the last error set) when path names nothing.
bool StatPath(LPCSTR path, struct stat* info) {
  // An empty path is reported as kErrorPathNotFound; left to stat() it would fail with ENOENT and
  // become kErrorFileNotFound.
  if (path == nullptr || path[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return false;
  }
  if (stat(path, info) != 0) {
    posix::SetErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace

// Two paths lead to the same file when both fields match, hard links and symbolic links included,
// because stat() follows links. An inode number is unique only within its device, so index must
// not be compared alone. On failure identity is left untouched.
bool GetFileIdentity(LPCSTR path, FileIdentity* identity) {
  struct stat info;
  if (!StatPath(path, &info)) return false;
  identity->volume = static_cast<uint64_t>(info.st_dev);
  identity->index = static_cast<uint64_t>(info.st_ino);
  return true;
}

// Hands out st_mode whole, so the file type bits are there beside the permissions.
bool GetFileMode(LPCSTR path, uint32_t* mode) {
  struct stat info;
  if (!StatPath(path, &info)) return false;
  *mode = static_cast<uint32_t>(info.st_mode);
  return true;
}

bool GetLinkMode(LPCSTR path, uint32_t* mode) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return false;
  }
  struct stat info;
  if (lstat(path, &info) != 0) {
    posix::SetErrorFromErrno();
    return false;
  }
  *mode = static_cast<uint32_t>(info.st_mode);
  return true;
}

// The unnamed parameters are accepted and ignored. Failure is INVALID_HANDLE_VALUE, not null, so
// callers must compare against that.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return INVALID_HANDLE_VALUE;
  }
  // Keeps the descriptor from leaking into a program started with exec.
  int flags = O_CLOEXEC;
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    // Also taken when the caller asks for neither read nor write, since open() needs one of the
    // access modes.
    flags |= O_RDONLY;
  }
  // Never O_APPEND: a stream opened with "a" seeks back over what it wrote.
  switch (disposition) {
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    // Refused before open() runs, so an unsupported disposition neither creates nor truncates a
    // file.
    default:
      SetLastError(posix::kErrorInvalidParameter);
      return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    fd = open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    posix::SetErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  // Windows refuses to open a directory as a file; so do we.
  struct stat info;
  // Opening a directory for reading succeeds on POSIX, so it has to be caught afterwards; for
  // writing, open() has already failed with EISDIR, which maps to the same code.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    SetLastError(posix::kErrorAccessDenied);
    return INVALID_HANDLE_VALUE;
  }
  return HandleOf(fd);
}

namespace {

// The position of a positioned read or write; false (and the last error set)
// past what the host's offsets hold.
bool OffsetOf(const OVERLAPPED& overlapped, off_t* offset) {
  const uint64_t position = (uint64_t{overlapped.OffsetHigh} << 32) | overlapped.Offset;
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(posix::kErrorNegativeSeek);
    return false;
  }
  *offset = static_cast<off_t>(position);
  return true;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  if (read != nullptr) *read = 0;
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return FALSE;
  if (buffer == nullptr && toRead != 0) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  off_t offset = 0;
  if (overlapped != nullptr && !OffsetOf(*overlapped, &offset)) return FALSE;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  DWORD done = 0;
  // A single read() may stop short of the request (and never exceeds 2 GiB);
  // Windows delivers everything up to the end of the file.
  while (done < toRead) {
    const ssize_t count = overlapped != nullptr ? ::pread(fd, bytes + done, toRead - done, offset + done)
                                                : ::read(fd, bytes + done, toRead - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      posix::SetErrorFromErrno();
      if (read != nullptr) *read = done;
      return FALSE;
    }
    if (count == 0) break;
    done += static_cast<DWORD>(count);
  }
  if (read != nullptr) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  if (written != nullptr) *written = 0;
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return FALSE;
  if (buffer == nullptr && toWrite != 0) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  off_t offset = 0;
  if (overlapped != nullptr && !OffsetOf(*overlapped, &offset)) return FALSE;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  DWORD done = 0;
  while (done < toWrite) {
    const ssize_t count = overlapped != nullptr ? ::pwrite(fd, bytes + done, toWrite - done, offset + done)
                                                : ::write(fd, bytes + done, toWrite - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      posix::SetErrorFromErrno();
      if (written != nullptr) *written = done;
      return FALSE;
    }
    if (count == 0) break;
    done += static_cast<DWORD>(count);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return FALSE;
  if (fsync(fd) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

// Works out the absolute target first and moves the file only once it has passed the checks, so a
// rejected request leaves the position as it was. distanceHigh is both input and output, and is
// written only on success.
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return INVALID_SET_FILE_POINTER;
  int64_t distance = distanceLow;
  // With a high half the two words form one signed 64-bit distance: high -1 and low -10 join to
  // 0xFFFFFFFFFFFFFFF6, which is -10. Without it the low half alone is sign-extended. The casts to
  // uint32_t stop a negative low half from smearing ones over the high one.
  if (distanceHigh != nullptr) {
    const uint64_t high = static_cast<uint32_t>(*distanceHigh);
    distance = static_cast<int64_t>((high << 32) | static_cast<uint32_t>(distanceLow));
  }
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    const off_t current = lseek(fd, 0, SEEK_CUR);
    if (current < 0) {
      posix::SetErrorFromErrno();
      return INVALID_SET_FILE_POINTER;
    }
    base = current;
  } else if (method == FILE_END) {
    struct stat info;
    // The size comes from fstat rather than a seek to the end, which would move the position
    // before the target has been checked.
    if (fstat(fd, &info) != 0) {
      posix::SetErrorFromErrno();
      return INVALID_SET_FILE_POINTER;
    }
    base = info.st_size;
  } else if (method != FILE_BEGIN) {
    SetLastError(posix::kErrorInvalidParameter);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target;
  // Signed overflow is undefined in C++, so the sum is tested while it is made.
  if (__builtin_add_overflow(base, distance, &target)) {
    SetLastError(posix::kErrorInvalidParameter);
    return INVALID_SET_FILE_POINTER;
  }
  if (target < 0) {
    SetLastError(posix::kErrorNegativeSeek);
    return INVALID_SET_FILE_POINTER;
  }
  // Without the high half the caller can only learn a 32-bit position.
  if (distanceHigh == nullptr && target > 0xFFFFFFFFll) {
    SetLastError(posix::kErrorInvalidParameter);
    return INVALID_SET_FILE_POINTER;
  }
  if (lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0) {
    posix::SetErrorFromErrno();
    return INVALID_SET_FILE_POINTER;
  }
  // A target of 0x100000005 is returned as 5 with 1 in distanceHigh.
  const uint64_t position = static_cast<uint64_t>(target);
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint32_t>(position >> 32));
  // The low half may legitimately be all ones; a clear last error says so.
  SetLastError(0);
  return static_cast<DWORD>(position);
}

// A size of 0xFFFFFFFF looks just like INVALID_FILE_SIZE, so the caller has to consult
// GetLastError, which is 0 after success. With a null sizeHigh just the low 32 bits are reported.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return INVALID_FILE_SIZE;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    posix::SetErrorFromErrno();
    return INVALID_FILE_SIZE;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(0);
  return static_cast<DWORD>(size);
}

// Cuts the file at the current position, or extends it with zero bytes when the position lies past
// the end. Callers therefore place it with SetFilePointer first.
BOOL SetEndOfFile(HANDLE file) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return FALSE;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(fd, position) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  int fd;
  if (!posix::DescriptorOf(object, &fd)) return FALSE;
  // On Linux the descriptor is released even when close() reports EINTR;
  // retrying could close a descriptor that another open has reused.
  if (close(fd) != 0 && errno != EINTR) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

// Removes the name only; a descriptor still open on the file keeps working until it is closed.
BOOL DeleteFileA(LPCSTR name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return FALSE;
  }
  if (unlink(name) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
  if (existing == nullptr || existing[0] == '\0' || target == nullptr || target[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return FALSE;
  }
  // rename() swaps the new file in atomically, so other processes see either the old target or the
  // new one.
  if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
    if (rename(existing, target) != 0) {
      posix::SetErrorFromErrno();
      return FALSE;
    }
    return TRUE;
  }
  // A hard link fails on an existing target where rename would replace it.
  if (link(existing, target) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  unlink(existing);
  return TRUE;
}

namespace {

// An error that says the file system or this process cannot keep something
// of a replaced file, which the replacement then goes without.
bool CannotKeep(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EACCES; }

// Every extended attribute of from onto to, but those the file system of to
// does not keep or this process may not set.
bool CopyExtendedAttributes(int from, int to) {
  ssize_t listSize = flistxattr(from, nullptr, 0);
  if (listSize < 0) return CannotKeep(errno);
  std::vector<char> names;
  // Attributes may come and go meanwhile: a list that no longer fits is read again.
  for (;;) {
    names.resize(static_cast<size_t>(listSize));
    listSize = flistxattr(from, names.data(), names.size());
    if (listSize >= 0) break;
    if (errno != ERANGE) return CannotKeep(errno);
    listSize = flistxattr(from, nullptr, 0);
    if (listSize < 0) return CannotKeep(errno);
  }
  names.resize(static_cast<size_t>(listSize));
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    ssize_t valueSize = fgetxattr(from, name, nullptr, 0);
    if (valueSize >= 0) {
      value.resize(static_cast<size_t>(valueSize));
      valueSize = fgetxattr(from, name, value.data(), value.size());
    }
    if (valueSize < 0) {
      if (errno == ENODATA || CannotKeep(errno)) continue;  // gone meanwhile, or not ours to read
      return false;
    }
    if (fsetxattr(to, name, value.data(), static_cast<size_t>(valueSize), 0) != 0 && !CannotKeep(errno)) return false;
  }
  return true;
}

timespec TimespecOf(const FileInstant& instant) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(instant.seconds);
  time.tv_nsec = static_cast<long>(instant.nanoseconds);
  return time;
}

FileInstant InstantOf(const timespec& time) {
  return FileInstant{static_cast<int64_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec)};
}

}  // namespace

BOOL CopyReplacedFileMode(HANDLE replaced, HANDLE replacement) {
  int to;
  if (!posix::DescriptorOf(replacement, &to)) return FALSE;
  mode_t mode;
  if (replaced == nullptr) {
    // The umask can only be read by setting it; nothing else creates files meanwhile.
    const mode_t mask = umask(022);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    int from;
    if (!posix::DescriptorOf(replaced, &from)) return FALSE;
    struct stat info;
    if (fstat(from, &info) != 0) {
      posix::SetErrorFromErrno();
      return FALSE;
    }
    // The owner first: a change of owner may clear permission bits. A user
    // other than root can give only a group of their own, if any.
    if (fchown(to, info.st_uid, info.st_gid) != 0) {
      if (!CannotKeep(errno) || (fchown(to, static_cast<uid_t>(-1), info.st_gid) != 0 && !CannotKeep(errno))) {
        posix::SetErrorFromErrno();
        return FALSE;
      }
    }
    if (!CopyExtendedAttributes(from, to)) {
      posix::SetErrorFromErrno();
      return FALSE;
    }
    // The permission bits only: set-id bits belong to the old file's owner.
    mode = info.st_mode & 0777;
  }
  // A file system without such permissions gives every file the same ones.
  if (fchmod(to, mode) != 0 && !CannotKeep(errno)) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL SetOpenFileTimes(HANDLE file, const FileInstant& lastAccess, const FileInstant& lastWrite) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return FALSE;
  const timespec times[2] = {TimespecOf(lastAccess), TimespecOf(lastWrite)};
  if (futimens(fd, times) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

bool GetOpenFileState(HANDLE file, FileState* state) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return false;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    posix::SetErrorFromErrno();
    return false;
  }
  state->identity = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  state->size = static_cast<uint64_t>(info.st_size);
  state->links = static_cast<uint64_t>(info.st_nlink);
  state->lastAccess = InstantOf(info.st_atim);
  state->lastWrite = InstantOf(info.st_mtim);
  return true;
}

bool NameStillNamesFile(LPCSTR name, HANDLE file) {
  int fd;
  if (name == nullptr || name[0] == '\0' || !posix::DescriptorOf(file, &fd)) return false;
  struct stat named;
  struct stat open;
  if (lstat(name, &named) != 0 || fstat(fd, &open) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

BOOL MoveOpenFile(HANDLE, LPCSTR name, LPCSTR target) { return MoveFileExA(name, target, MOVEFILE_REPLACE_EXISTING); }

BOOL DeleteOpenFile(HANDLE file, LPCSTR name) {
  // What stands under the name now is another's: our file went with the name.
  if (!NameStillNamesFile(name, file)) return TRUE;
  return DeleteFileA(name);
}

std::string ResolveFileLinks(LPCSTR path) {
  struct stat info;
  if (path == nullptr || lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return path != nullptr ? path : "";
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

// Returns the length without the terminator on success, but the needed size including it when the
// buffer is null or too small. For "/tmp" the result "/tmp/" has length 5: size 6 returns 5, size
// 5 returns 6 and writes nothing.
DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  const size_t length = std::strlen(directory);
  const bool addSlash = directory[length - 1] != '/';
  const size_t total = length + (addSlash ? 1 : 0);
  // Keeps total + 1 within a DWORD.
  if (total >= 0xFFFFFFFFu) {
    SetLastError(posix::kErrorFilenameTooLong);
    return 0;
  }
  if (buffer == nullptr || total + 1 > size) return static_cast<DWORD>(total + 1);
  std::memcpy(buffer, directory, length);
  if (addSlash) buffer[length] = '/';
  buffer[total] = '\0';
  return static_cast<DWORD>(total);
}

namespace {

// Creates name[0, stem) followed by four hex digits and ".tmp", exclusively,
// trying the numbers from a varying start until one is free; its descriptor
// (the name and number set), or -1 with the last error set.
int CreateNumberedFile(std::string& name, size_t stem, int flags, uint32_t* number) {
  // Any starting point will do; the exclusive create decides.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint32_t start =
      static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 7) ^ static_cast<uint32_t>(now.tv_sec);
  for (uint32_t attempt = 0; attempt < 0xFFFFu; ++attempt) {
    const uint32_t candidate = (start + attempt) % 0xFFFFu + 1;  // 1..65535, never 0
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04X.tmp", static_cast<unsigned>(candidate));
    name.resize(stem);
    name += digits;
    int fd;
    do {
      fd = open(name.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      *number = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      posix::SetErrorFromErrno();
      return -1;
    }
  }
  SetLastError(posix::kErrorFileExists);
  return -1;
}

}  // namespace

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  constexpr size_t kNameLimit = kHostPathLimit;
  if (path == nullptr || tempFileName == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return 0;
  }
  const size_t pathLength = std::strlen(path);
  const bool addSlash = pathLength != 0 && path[pathLength - 1] != '/';
  size_t prefixLength = 0;
  if (prefix != nullptr) {
    while (prefixLength < 3 && prefix[prefixLength] != '\0') ++prefixLength;
  }
  // directory, prefix, four hex digits, ".tmp"
  const size_t length = pathLength + (addSlash ? 1 : 0) + prefixLength + 4 + 4;
  if (length > kNameLimit) {
    SetLastError(posix::kErrorFilenameTooLong);
    return 0;
  }
  char name[kNameLimit + 1];
  std::memcpy(name, path, pathLength);
  size_t stem = pathLength;
  if (addSlash) name[stem++] = '/';
  if (prefixLength != 0) std::memcpy(name + stem, prefix, prefixLength);
  stem += prefixLength;
  const auto formatNumber = [&](uint32_t number) {
    std::snprintf(name + stem, sizeof(name) - stem, "%04X.tmp", static_cast<unsigned>(number & 0xFFFFu));
  };

  if (unique != 0) {
    formatNumber(unique);
    std::memcpy(tempFileName, name, length + 1);
    return unique;
  }

  std::string candidate(name, stem);
  uint32_t number = 0;
  const int fd = CreateNumberedFile(candidate, stem, O_WRONLY, &number);
  if (fd < 0) return 0;
  // The umask may only have narrowed it; the caller reopens the file for writing.
  fchmod(fd, 0600);
  close(fd);
  std::memcpy(tempFileName, candidate.c_str(), candidate.size() + 1);
  return number;
}

HANDLE CreateTempFile(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName) {
  if (directory == nullptr || tempFileName == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return INVALID_HANDLE_VALUE;
  }
  std::string name = directory;
  if (!name.empty() && name.back() != '/') name += '/';
  if (prefix != nullptr) name.append(prefix, strnlen(prefix, 3));
  const size_t stem = name.size();
  if (stem + 8 > kHostPathLimit) {
    SetLastError(posix::kErrorFilenameTooLong);
    return INVALID_HANDLE_VALUE;
  }
  uint32_t number = 0;
  const int fd = CreateNumberedFile(name, stem, O_RDWR | O_NOFOLLOW, &number);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  std::memcpy(tempFileName, name.c_str(), name.size() + 1);
  return HandleOf(fd);
}
