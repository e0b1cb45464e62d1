#include "io/stream_owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/failure.h"
#include "platform/scratch_dir.h"
#include "platform/winapi.h"

namespace {

// The handles this process holds, where the system lists them; -1 elsewhere.
int OpenHandleCount() {
#ifdef __linux__
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
#else
  return -1;
#endif
}

// What a run holds when it fails: buffered bytes not yet written, once where
// writing them would work and once where it would fail (a full device). The
// owner unwound by the failure writes neither, throws nothing and closes the
// handle, so that the file can be deleted, on Windows too.
TEST(StreamOwner, UnwindingDropsThePendingBufferAndClosesQuietly) {
  ScratchDir dir;
  for (const std::string& name : {dir / "partial.tmp", std::string("/dev/full")}) {
    SCOPED_TRACE(name);
    const int handlesBefore = OpenHandleCount();
    try {
      const StreamOwner stream(QuickOpen(name.c_str(), "wb", true, true));
      ASSERT_EQ(stream->fwrite("pending", 1, 7), 7u);
      throw "Aborted";
    } catch (const char*) {
    }
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
    if (name != "/dev/full") {
      EXPECT_EQ(ReadWholeFile(name), "");
      EXPECT_TRUE(DeleteFileA(name.c_str()));
    }
  }
}

// The success path closes itself: the buffer reaches the file, and a flush
// that fails is reported with the stream's path; the owner still closes the
// handle afterwards.
TEST(StreamOwner, ExplicitCloseWritesTheBufferOrReportsItsFailure) {
  ScratchDir dir;
  const std::string name = dir / "archive.tmp";
  {
    const StreamOwner stream(QuickOpen(name.c_str(), "wb", true, true));
    ASSERT_EQ(stream->fwrite("complete", 1, 8), 8u);
    EXPECT_EQ(stream->fclose(), 0);
  }
  EXPECT_EQ(ReadWholeFile(name), "complete");

  const int handlesBefore = OpenHandleCount();
  std::string thrown;
  try {
    const StreamOwner stream(QuickOpen("/dev/full", "wb", true, true));
    ASSERT_EQ(stream->fwrite("complete", 1, 8), 8u);
    stream->fclose();
  } catch (const Failure& failure) {
    thrown = failure.what();
  }
  EXPECT_EQ(thrown.rfind("BigFile::FlushBuffer(): WriteFile() failed: \"/dev/full\": ", 0), 0u) << thrown;
  EXPECT_EQ(OpenHandleCount(), handlesBefore);
}

}  // namespace
