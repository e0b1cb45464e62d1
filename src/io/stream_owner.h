// The one owner of an open stream.
//
// The success path closes the stream itself with fclose(), so that a flush or
// close that fails is reported. An owner that goes out of scope with its
// stream still open is being unwound by a failure or a break, and every file
// the run wrote is about to be deleted: its unwritten buffer is dropped and
// its handle closed without a word. On Windows that close must come before
// the delete, which holds because owners live below the driver's catch.
#pragma once

#include <memory>
#include <type_traits>

#include "io/big_file.h"

struct AbandonStream {
  void operator()(BigFile* stream) const noexcept;
};

using StreamOwner = std::unique_ptr<BigFile, AbandonStream>;

// The one owner of a file handle that a stream works over (BigFile::OpenOver):
// an archive the run reads or replaces. It is closed without a word, as an
// abandoned stream is; the success path closes it through reset().
struct CloseFileHandle {
  void operator()(HANDLE handle) const noexcept;
};

using HandleOwner = std::unique_ptr<std::remove_pointer_t<HANDLE>, CloseFileHandle>;
