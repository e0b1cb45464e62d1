#include "io/stream_owner.h"

void AbandonStream::operator()(BigFile* stream) const noexcept {
  // A stream that was closed already holds nothing: this only frees it.
  stream->SetThrowOnError(0);
  stream->DiscardBuffer();
  stream->fclose();
  delete stream;
}

void CloseFileHandle::operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
