/*
 * Moves bytes between callers and a Windows file handle, either straight through or by way of one
 * heap buffer that serves reading or writing, whichever the mode chose. Opening sets the
 * direction, then fread(), fwrite() and fseek() keep two fields in step: position is the next byte
 * in the buffer, and available counts unread bytes for a reader but free space for a writer.
 * System transfers pass through SystemRead() and SystemWrite(), which use either the handle's file
 * pointer or the stream's ownPosition. A writer's last bytes reach the file only at a flush, so
 * fclose() has to run and its result matters. Failures come back as return values, or as
 * exceptions once throwOnError is set.
 */
#include "io/big_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/failure.h"
#include "platform/winapi.h"

namespace {

// Larger unbuffered writes go to the system in pieces of this size.
constexpr uint32_t kWritePiece = 4394304;
constexpr uint32_t kQuickOpenBuffer = 1048576;

}  // namespace

BigFile::BigFile()
    : handle(nullptr),
      ownsHandle(true),
      positioned(false),
      ownPosition(0),
      writing(0),
      buffer(nullptr),
      position(nullptr),
      throwOnError(0),
      available(0),
      bufferSize(0) {}

BigFile::~BigFile() {
  // A destructor cannot pass a failure on; owners that care call fclose()
  // first. The handle is released whatever happens.
  try {
    fclose();
  } catch (...) {
  }
  // Still set here only when the flush inside fclose() threw before the handle could be let go.
  if (handle != nullptr) {
    if (ownsHandle) CloseHandle(handle);
    handle = nullptr;
  }
  std::free(buffer);
  buffer = nullptr;
}

void BigFile::SetThrowOnError(uint32_t flag) { throwOnError = flag; }

// Reads the system's last error at the moment of the throw, so call it before any other system
// call can replace that error.
void BigFile::Fail(const char* text, bool systemFailed) const {
  throw PathFailure(text, path.c_str(), systemFailed ? LastErrorText() : "");
}

// Size 0 turns buffering off. Whatever the old buffer held goes with it, so call this before data
// starts to move.
bool BigFile::EnableBuffering(uint32_t size) {
  std::free(buffer);
  buffer = nullptr;
  position = nullptr;
  bufferSize = 0;
  available = 0;
  if (size == 0) return true;
  buffer = static_cast<uint8_t*>(std::malloc(size));
  if (buffer == nullptr) {
    if (throwOnError) throw "BigFile::EnableBuffering(): Failed to allocate buffer";
    return false;
  }
  bufferSize = size;
  position = buffer;
  // A stream open for reading has nothing in its new buffer yet.
  if (handle != nullptr && writing) available = size;
  return true;
}

// Accepts b together with exactly one of a, r and w, in any order: "rb" and "br" both give 'r',
// while "r+b" stops at the plus sign and "rwb" fails when w is found after r. These failures throw
// bare text, not the PathFailure that Fail() builds, as no system call is involved.
char BigFile::ModeKind(const char* mode) const {
  const auto fail = [this](const char* message) -> char {
    if (throwOnError) throw message;
    return 0;
  };
  if (mode == nullptr || mode[0] == '\0') return fail("BigFile::fopen(): No mode specified");
  for (const char* c = mode; *c != '\0'; ++c) {
    if (std::strchr("abrw", *c) == nullptr) return fail("BigFile::fopen(): Only a, b, r, and w are allowed for the mode");
  }
  if (std::strchr(mode, 'b') == nullptr) return fail("BigFile::fopen(): b has to be specified in the mode");
  char kind = 0;
  for (const char* letter = "arw"; *letter != '\0'; ++letter) {
    if (std::strchr(mode, *letter) == nullptr) continue;
    if (kind != 0) return fail("BigFile::fopen(): Only ONE of a, r, and w are allowed for the mode");
    kind = *letter;
  }
  if (kind == 0) return fail("BigFile::fopen(): a, r, or w has to be specified in the mode");
  return kind;
}

int BigFile::fopen(const char* name, const char* mode) {
  const char kind = ModeKind(mode);
  if (kind == 0) return 0;
  ownsHandle = true;
  positioned = false;

  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (kind == 'a') {
    access = GENERIC_READ | GENERIC_WRITE;
    disposition = OPEN_ALWAYS;
  } else if (kind == 'w') {
    access = GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
  }
  path = name != nullptr ? name : "";
  handle = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    handle = nullptr;
    if (throwOnError) Fail("BigFile::fopen(): CreateFile() failed");
    return 0;
  }
  position = buffer;
  if (kind == 'r') {
    writing = 0;
    available = 0;
    return 1;
  }
  writing = 1;
  // For a writer, available equal to bufferSize means nothing is waiting; the flush tests in
  // fclose() and fseek() rest on this.
  available = bufferSize;
  if (kind == 'a') {
    LONG high = 0;
    // The value INVALID_SET_FILE_POINTER is also a valid low half of a large position, so only the
    // last error tells the two apart, and it must be cleared first.
    SetLastError(0);
    if (SetFilePointer(handle, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER && GetLastError() != 0) {
      // Built before CloseHandle(), which could overwrite the last error that the message needs.
      const Failure failure = PathFailure("BigFile::fopen(): SetFilePointer() failed", name, LastErrorText());
      CloseHandle(handle);
      handle = nullptr;
      if (throwOnError) throw failure;
      return 0;
    }
  }
  return 1;
}

int BigFile::OpenOver(HANDLE file, const char* name, const char* mode) {
  const char kind = ModeKind(mode);
  if (kind == 0) return 0;
  path = name != nullptr ? name : "";
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    if (throwOnError) Fail("BigFile::fopen(): CreateFile() failed");
    return 0;
  }
  handle = file;
  ownsHandle = false;
  positioned = true;
  ownPosition = 0;
  position = buffer;
  writing = kind == 'r' ? 0 : 1;
  available = writing ? bufferSize : 0;
  if (kind == 'w') {
    // SetEndOfFile() cuts the file at the handle's own pointer, not at ownPosition, so that
    // pointer has to go to the start first.
    LONG high = 0;
    SetLastError(0);
    const bool moved = SetFilePointer(handle, 0, &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER || GetLastError() == 0;
    if (!moved || !SetEndOfFile(handle)) {
      // Dropped without closing, because the caller still owns it.
      handle = nullptr;
      if (throwOnError) Fail("BigFile::fopen(): SetEndOfFile() failed");
      return 0;
    }
  } else if (kind == 'a') {
    // Appending starts from the size at this moment; later writes advance ownPosition and do not
    // look at the end again.
    ownPosition = fsize();
  }
  return 1;
}

BOOL BigFile::SystemRead(void* destination, DWORD count, DWORD* read) {
  if (!positioned) return ReadFile(handle, destination, count, read, nullptr);
  OVERLAPPED at = {};
  // The 64-bit position travels as two halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(ownPosition);
  at.OffsetHigh = static_cast<DWORD>(ownPosition >> 32);
  BOOL done = ReadFile(handle, destination, count, read, &at);
  // A positioned read at the end says so on Windows, where a plain one reads nothing.
  if (!done && GetLastError() == ERROR_HANDLE_EOF) {
    *read = 0;
    done = TRUE;
  }
  if (done) ownPosition += *read;
  return done;
}

BOOL BigFile::SystemWrite(const void* source, DWORD count, DWORD* written) {
  if (!positioned) return WriteFile(handle, source, count, written, nullptr);
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(ownPosition);
  at.OffsetHigh = static_cast<DWORD>(ownPosition >> 32);
  const BOOL done = WriteFile(handle, source, count, written, &at);
  // Advances by what was written even when the call fails, so callers pass in a count that starts
  // at zero.
  ownPosition += *written;
  return done;
}

bool BigFile::MoveOwnPosition(int64_t offset, int origin) {
  int64_t base = 0;
  if (origin == 1) {
    base = static_cast<int64_t>(ownPosition);
  } else if (origin == 2) {
    // Cleared so that a size of 0 from an empty file can be told from a failed fsize().
    SetLastError(0);
    const uint64_t size = fsize();
    if (GetLastError() != 0) return false;
    base = static_cast<int64_t>(size);
  }
  int64_t target = 0;
  // A target past the end of the file is accepted; one before the start is not. From base 10 an
  // offset of -11 gives -1, and ownPosition stays at 10.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  ownPosition = static_cast<uint64_t>(target);
  return true;
}

int BigFile::fclose() {
  if (handle == nullptr) return -1;
  // With a 4096-byte buffer and 4000 available, 96 bytes are waiting and are written before the
  // handle goes.
  if (buffer != nullptr && writing && available < bufferSize) {
    const uint32_t waiting = bufferSize - available;
    // Without throwing, a short flush still releases the handle. With throwOnError the exception
    // leaves from here with the handle still set, and the destructor releases it.
    if (FlushBuffer(waiting) < waiting) {
      if (ownsHandle) CloseHandle(handle);
      handle = nullptr;
      return -1;
    }
  }
  if (!ownsHandle) {
    handle = nullptr;
    return 0;
  }
  const BOOL closed = CloseHandle(handle);
  // The handle is gone either way; closing it again could hit a reused one.
  handle = nullptr;
  if (!closed) {
    if (throwOnError) Fail("BigFile::fclose(): CloseHandle() failed");
    return -1;
  }
  return 0;
}

// Works by making the buffer look empty to the test in fclose(); nothing is erased.
void BigFile::DiscardBuffer() {
  position = buffer;
  if (writing) available = bufferSize;
}

// Writes the first count bytes of the buffer and returns how many reached the file, 0 when the
// call failed. Callers compare that with what they asked for.
uint32_t BigFile::FlushBuffer(uint32_t count) {
  position = buffer;
  DWORD written = 0;
  if (!SystemWrite(buffer, count, &written)) {
    if (throwOnError) Fail("BigFile::FlushBuffer(): WriteFile() failed");
    return 0;
  }
  // Reset before the short-write check can throw, so that a later close finds nothing waiting.
  available = bufferSize;
  if (written < count && throwOnError) {
    Fail("BigFile::FlushBuffer(): Could not write the desired number of bytes (disk full?)", false);
  }
  return written;
}

uint32_t BigFile::fread(void* destination, uint32_t size, uint32_t count) {
  const uint32_t total = size * count;
  if (total == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);

  if (buffer == nullptr) {
    DWORD read = 0;
    if (!SystemRead(out, total, &read)) {
      if (throwOnError) Fail("BigFile::fread(): Failed to read the desired number of bytes");
      return 0;
    }
    // Unbuffered, a short read counts as a failure when throwing is on, even at the end of the
    // file; the buffered path below just returns the smaller count.
    if (read < total && throwOnError) {
      Fail("BigFile::fread(): Failed to read the desired number of bytes (less read)", false);
    }
    return read;
  }

  uint32_t delivered = 0;
  uint32_t rest = total;
  // Empties the buffer and refills it until the rest fits. With an 8-byte buffer, 3 bytes unread
  // and 5 wanted, it copies 3, reads 8 more, and the final copy takes 2 and leaves 6. A request
  // that exactly matches what is unread makes no system call.
  while (rest > available) {
    std::memcpy(out + delivered, position, available);
    delivered += available;
    rest -= available;
    position = buffer;
    available = 0;
    DWORD read = 0;
    if (!SystemRead(buffer, bufferSize, &read)) {
      if (throwOnError) Fail("BigFile::read(): ReadFile() failed");
      return delivered;
    }
    available = read;
    if (read == 0) return delivered;  // end of file: a short count, never a message
  }
  std::memcpy(out + delivered, position, rest);
  position += rest;
  available -= rest;
  return total;
}

uint32_t BigFile::fwrite(const void* source, uint32_t size, uint32_t count) {
  const uint32_t total = size * count;
  if (total == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(source);

  if (buffer == nullptr) {
    uint32_t done = 0;
    while (done < total) {
      const uint32_t piece = total - done < kWritePiece ? total - done : kWritePiece;
      DWORD written = 0;
      if (!SystemWrite(in + done, piece, &written)) {
        if (throwOnError) Fail("BigFile::fwrite(): WriteFile() failed");
        return 0;
      }
      if (written < piece) {
        if (throwOnError) Fail("BigFile::fwrite(): Less than the desired number of bytes written", false);
        return done + written;
      }
      done += piece;
    }
    return total;
  }

  uint32_t accepted = 0;
  uint32_t rest = total;
  // Each turn tops the buffer up to full and flushes all of it. With 8 bytes of buffer, 3 free and
  // 5 to write, 3 go in, 8 are flushed, and the last 2 wait with 6 free. FlushBuffer() resets
  // position and available for the next turn.
  while (rest > available) {
    const uint32_t piece = available;
    std::memcpy(position, in + accepted, piece);
    rest -= piece;
    const uint32_t written = FlushBuffer(bufferSize);
    if (written < bufferSize) {
      // Only without throwing: count what of this piece reached the file.
      const uint32_t unwritten = bufferSize - written;
      // The unwritten bytes are the last in the buffer, so they come off this piece first. With a
      // buffer of 8 and a piece of 3, 6 written leaves 2 lost and 1 accepted; 4 written leaves 4
      // lost, more than the piece, so none of it counts.
      return unwritten > piece ? accepted : accepted + piece - unwritten;
    }
    accepted += piece;
  }
  // A rest that exactly fills the buffer waits for the next write, seek or close.
  std::memcpy(position, in + accepted, rest);
  position += rest;
  available -= rest;
  return total;
}

int BigFile::fseek(int64_t offset, int origin) {
  // Waiting bytes belong at the old position, so they go out before the move. This also brings the
  // system's position level with the caller's, which is why a writer needs no correction for a
  // relative move.
  if (buffer != nullptr && writing && available < bufferSize) {
    const uint32_t waiting = bufferSize - available;
    if (FlushBuffer(waiting) < waiting) return -3;
  }
  if (origin < 0 || origin > 2) {
    if (throwOnError) throw "BigFile::fseek(): Unknown origin specified";
    return -1;
  }
  // A relative move on a buffered reader counts from the caller's position,
  // which trails the system's by the bytes still unread in the buffer.
  bool refused = false;
  if (origin == 1 && buffer != nullptr && !writing) {
    // Keeps the subtraction below from running past the lowest 64-bit value.
    if (offset < INT64_MIN + static_cast<int64_t>(available)) {
      refused = true;
    } else {
      // After 100 bytes of a 4096-byte refill, 3996 are unread; moving on by 10 becomes -3986 from
      // 4096, which is 110.
      offset -= available;
    }
  }
  if (!refused && positioned) {
    refused = !MoveOwnPosition(offset, origin);
  } else if (!refused) {
    const uint64_t bits = static_cast<uint64_t>(offset);
    LONG high = static_cast<LONG>(static_cast<uint32_t>(bits >> 32));
    SetLastError(0);
    const DWORD low = SetFilePointer(handle, static_cast<LONG>(static_cast<uint32_t>(bits)), &high,
                                     origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : FILE_END);
    refused = low == INVALID_SET_FILE_POINTER && GetLastError() != 0;
  }
  // A refused move leaves position and available alone, so a reader keeps its unread bytes.
  if (refused) {
    if (throwOnError) Fail("BigFile::fseek(): SetFilePointer() failed");
    return -2;
  }
  available = bufferSize;
  if (buffer != nullptr && !writing) available = 0;  // refill from the new position
  position = buffer;
  return 0;
}

// Asks the system, so bytes still waiting in a write buffer are not counted.
uint64_t BigFile::fsize() {
  if (handle == nullptr) {
    if (throwOnError) throw "BigFile::fsize(): File not open; use BigFile::fopen() first";
    return 0;
  }
  DWORD high = 0;
  SetLastError(0);
  const DWORD low = GetFileSize(handle, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
    if (throwOnError) Fail("BigFile::fsize(): GetFileSize() failed");
    return 0;
  }
  // For example, high 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(high) << 32) | low;
}

namespace {

// A new stream, opened by open(stream); it is deleted again when that fails.
template <typename Open>
BigFile* NewStream(bool throwOnError, bool buffered, Open open) {
  BigFile* stream = new (std::nothrow) BigFile;
  if (stream == nullptr) throw "QuickOpen(): Could not new BigFile";
  try {
    // The order matters: the flag comes first so that the next two steps can throw, and the buffer
    // comes before opening because opening takes available from bufferSize.
    if (throwOnError) stream->SetThrowOnError(1);
    if (buffered) stream->EnableBuffering(kQuickOpenBuffer);
    // The result is not looked at. Without throwOnError a failed open still returns a stream, and
    // the caller has to ask IsOpen().
    open(*stream);
  } catch (...) {
    delete stream;
    throw;
  }
  return stream;
}

}  // namespace

BigFile* QuickOpenOver(HANDLE handle, const char* name, const char* mode, bool throwOnError, bool buffered) {
  return NewStream(throwOnError, buffered, [&](BigFile& stream) { stream.OpenOver(handle, name, mode); });
}

BigFile* QuickOpen(const char* name, const char* mode, bool throwOnError, bool buffered) {
  return NewStream(throwOnError, buffered, [&](BigFile& stream) { stream.fopen(name, mode); });
}
