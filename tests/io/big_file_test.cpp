/*
 * Runs BigFile against real files in a scratch directory and against /dev/full, checking what its
 * calls return or throw and what reaches the file. Errors are mostly checked twice, once on a
 * stream set to throw and once on a quiet one that returns a code. Buffered streams are watched
 * from outside by asking the file system for the file's size while bytes still wait in memory. The
 * last part opens several streams over one handle that the test owns, so the handle must outlive
 * them all.
 */
#include "io/big_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/failure.h"
#include "platform/scratch_dir.h"

namespace {

// The message a call throws, or "" when it returns.
template <typename Call>
std::string Thrown(Call call) {
  // Just the two types named below are caught; an exception of another type passes through and
  // fails the test that made the call.
  try {
    call();
  } catch (const char* message) {
    return message;
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

// A failure of the system names the stream's path, then the system's reason
// (in the host's own words, so only its presence is checked).
testing::AssertionResult NamesPathAndReason(const std::string& thrown, const std::string& text,
                                            const std::string& path) {
  // The thrown text must be longer than this prefix, so a message that stops after the path and
  // colon fails.
  const std::string named = text + ": \"" + path + "\": ";
  if (thrown.size() > named.size() && thrown.compare(0, named.size(), named) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "\"" << thrown << "\" is not \"" << named << "<reason>\"";
}

// The seed fixes the bytes, so a failure repeats exactly. They cover all values from 0 to 255,
// including zero bytes and line ends, which would show up a text-mode translation or a copy that
// stops at a zero.
std::string Bytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST(BigFileOpen, ModeErrorsThrowOrReturnZero) {
  ScratchDir dir;
  const std::string name = dir.Write("f.bin");
  struct Case {
    const char* mode;
    const char* message;
  };
  // Some modes break two rules, and the expected message fixes which is tested first. "rt" has a
  // foreign letter and no b, and the letter is reported; "wr" has no b and two kinds, and the
  // missing b is reported.
  const Case cases[] = {
      {nullptr, "BigFile::fopen(): No mode specified"},
      {"", "BigFile::fopen(): No mode specified"},
      {"rb+", "BigFile::fopen(): Only a, b, r, and w are allowed for the mode"},
      {"rt", "BigFile::fopen(): Only a, b, r, and w are allowed for the mode"},
      {"r", "BigFile::fopen(): b has to be specified in the mode"},
      {"wr", "BigFile::fopen(): b has to be specified in the mode"},
      {"rwb", "BigFile::fopen(): Only ONE of a, r, and w are allowed for the mode"},
      {"bar", "BigFile::fopen(): Only ONE of a, r, and w are allowed for the mode"},
      {"b", "BigFile::fopen(): a, r, or w has to be specified in the mode"},
      {"bb", "BigFile::fopen(): a, r, or w has to be specified in the mode"},
  };
  for (const Case& c : cases) {
    BigFile throwing;
    throwing.SetThrowOnError(1);
    EXPECT_EQ(Thrown([&] { throwing.fopen(name.c_str(), c.mode); }), c.message) << (c.mode ? c.mode : "null");
    EXPECT_FALSE(throwing.IsOpen());
    BigFile quiet;
    EXPECT_EQ(quiet.fopen(name.c_str(), c.mode), 0);
    EXPECT_FALSE(quiet.IsOpen());
  }
  // Repeating a letter is allowed, and the order of the letters is free.
  for (const char* mode : {"rrb", "br", "bbr"}) {
    BigFile stream;
    stream.SetThrowOnError(1);
    EXPECT_NE(stream.fopen(name.c_str(), mode), 0) << mode;
    EXPECT_EQ(stream.fclose(), 0);
  }
}

TEST(BigFileOpen, MissingFilesAndTheThreeKinds) {
  ScratchDir dir;
  const std::string missing = dir / "missing.bin";
  BigFile reader;
  reader.SetThrowOnError(1);
  EXPECT_TRUE(NamesPathAndReason(Thrown([&] { reader.fopen(missing.c_str(), "rb"); }),
                                 "BigFile::fopen(): CreateFile() failed", missing));
  EXPECT_FALSE(reader.IsOpen());
  // After a failed open the handle reads as null, not as INVALID_HANDLE_VALUE, so code that takes
  // the handle has to test for null.
  EXPECT_EQ(reader.GetHandle(), nullptr);

  // "ab" creates a missing file; on an existing one writes go after its last byte.
  const std::string log = dir / "log.bin";
  // The first round creates the file with "abc"; the second opens it again and must start at
  // offset 3, which gives "abcde".
  for (const char* text : {"abc", "de"}) {
    BigFile appender;
    appender.SetThrowOnError(1);
    ASSERT_NE(appender.fopen(log.c_str(), "ab"), 0);
    EXPECT_EQ(appender.fwrite(text, 1, static_cast<uint32_t>(std::strlen(text))), std::strlen(text));
    EXPECT_EQ(appender.fclose(), 0);
  }
  EXPECT_EQ(ReadWholeFile(log), "abcde");

  // "wb" empties an existing file.
  BigFile writer;
  writer.SetThrowOnError(1);
  ASSERT_NE(writer.fopen(log.c_str(), "wb"), 0);
  // Nothing has been written yet, so a size of 0 shows that the open itself emptied the five
  // bytes.
  EXPECT_EQ(writer.fsize(), 0u);
  EXPECT_EQ(writer.fclose(), 0);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST(BigFileOpen, AppendModeCanSeekBackAndOverwrite) {
  // The staging file is opened with "ab" and a stored member replaces the
  // Deflate stream just written: the writes must follow the file pointer.
  ScratchDir dir;
  const std::string name = dir.Write("stage.bin", "head");
  BigFile stream;
  stream.SetThrowOnError(1);
  ASSERT_NE(stream.fopen(name.c_str(), "ab"), 0);
  EXPECT_EQ(stream.fwrite("0123456789", 1, 10), 10u);
  // The file holds 4 + 10 = 14 bytes here. Going back 10 lands on offset 4, the three new bytes
  // end at 7, and SetEndOfFile cuts there. Buffering is off, so the handle's own pointer is where
  // the stream is, which the direct call on the handle relies on.
  EXPECT_EQ(stream.fseek(-10, 1), 0);
  EXPECT_EQ(stream.fwrite("xyz", 1, 3), 3u);
  ASSERT_TRUE(SetEndOfFile(stream.GetHandle()));
  EXPECT_EQ(stream.fsize(), 7u);
  EXPECT_EQ(stream.fclose(), 0);
  EXPECT_EQ(ReadWholeFile(name), "headxyz");
}

TEST(BigFileRead, ShortReadsUnbufferedAndBuffered) {
  ScratchDir dir;
  const std::string name = dir.Write("ten.bin", "0123456789");
  char buffer[32] = {};

  BigFile unbuffered;
  unbuffered.SetThrowOnError(1);
  ASSERT_NE(unbuffered.fopen(name.c_str(), "rb"), 0);
  EXPECT_EQ(unbuffered.fread(buffer, 1, 4), 4u);
  // The system read what there was: the path, but no reason.
  EXPECT_EQ(Thrown([&] { unbuffered.fread(buffer, 4, 4); }),
            "BigFile::fread(): Failed to read the desired number of bytes (less read): \"" + name + "\"");

  BigFile quiet;
  ASSERT_NE(quiet.fopen(name.c_str(), "rb"), 0);
  // Without throwing, a short read is told only by its count: 32 bytes are asked for and 10 come,
  // so a caller has to compare the two.
  EXPECT_EQ(quiet.fread(buffer, 1, 32), 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  // Buffered, the end of the file is a shorter count, not a failure.
  BigFile buffered;
  buffered.SetThrowOnError(1);
  ASSERT_TRUE(buffered.EnableBuffering(4));
  ASSERT_NE(buffered.fopen(name.c_str(), "rb"), 0);
  EXPECT_EQ(buffered.fread(buffer, 1, 3), 3u);
  // Three bytes are gone, so seven remain. They lie on both sides of a 4-byte buffer's edge, so
  // this one call has to refill the buffer and join the parts.
  EXPECT_EQ(buffered.fread(buffer, 1, 32), 7u);
  EXPECT_EQ(std::string(buffer, 7), "3456789");
  EXPECT_EQ(buffered.fread(buffer, 1, 1), 0u);

  // Counts of 0 touch nothing, even on a stream that is not open.
  BigFile closed;
  closed.SetThrowOnError(1);
  EXPECT_EQ(closed.fread(buffer, 0, 5), 0u);
  EXPECT_EQ(closed.fwrite(buffer, 5, 0), 0u);
}

TEST(BigFileRead, BufferedReadsAcrossRefillsAndSeeks) {
  ScratchDir dir;
  const std::string contents = Bytes(1000, 7);
  const std::string name = dir.Write("data.bin", contents);
  BigFile stream;
  stream.SetThrowOnError(1);
  ASSERT_TRUE(stream.EnableBuffering(7));
  ASSERT_NE(stream.fopen(name.c_str(), "rb"), 0);
  std::string seen;
  // The sizes lie around the buffer's 7 bytes: below, equal, above and several times as large,
  // with a 0 that must not end the loop. One round takes 87 bytes, which is no multiple of 7, so
  // later rounds meet the buffer's edge at other offsets. After 994 bytes the request for 50 gets
  // the last 6 and leaves the loop.
  const uint32_t sizes[] = {1, 6, 7, 8, 13, 0, 2, 50};
  for (size_t i = 0; seen.size() < contents.size(); ++i) {
    char piece[64];
    const uint32_t got = stream.fread(piece, 1, sizes[i % 8]);
    seen.append(piece, got);
    if (got < sizes[i % 8]) break;
  }
  EXPECT_EQ(seen, contents);

  // After a seek the next read comes from the new position.
  char byte = 0;
  EXPECT_EQ(stream.fseek(500, 0), 0);
  EXPECT_EQ(stream.fread(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, contents[500]);
  // A relative move counts from the caller's position, not the buffer's end.
  EXPECT_EQ(stream.fseek(10, 1), 0);
  EXPECT_EQ(stream.fread(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, contents[511]);
  EXPECT_EQ(stream.fseek(-2, 2), 0);
  EXPECT_EQ(stream.fread(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, contents[998]);
}

TEST(BigFileWrite, BufferHoldsExactlyItsSizeUntilClose) {
  ScratchDir dir;
  const std::string name = dir / "out.bin";
  const std::string contents = Bytes(64, 3);
  BigFile stream;
  stream.SetThrowOnError(1);
  ASSERT_TRUE(stream.EnableBuffering(16));
  ASSERT_NE(stream.fopen(name.c_str(), "wb"), 0);
  // The return value counts bytes, not items: four items of four bytes give 16. They fill the
  // buffer exactly, and a full buffer alone does not cause a write.
  EXPECT_EQ(stream.fwrite(contents.data(), 4, 4), 16u);
  EXPECT_EQ(std::filesystem::file_size(name), 0u);
  EXPECT_EQ(stream.fsize(), 0u);  // waiting bytes are not counted
  EXPECT_EQ(stream.fwrite(contents.data() + 16, 1, 1), 1u);
  EXPECT_EQ(std::filesystem::file_size(name), 16u);  // the full buffer went first
  // One byte was waiting, and 47 more make 48. Two full buffers go out, bringing the file to 16 +
  // 32 = 48, and the last 16 bytes wait for the close.
  EXPECT_EQ(stream.fwrite(contents.data() + 17, 1, 47), 47u);
  EXPECT_EQ(std::filesystem::file_size(name), 48u);
  EXPECT_EQ(stream.fclose(), 0);
  EXPECT_EQ(ReadWholeFile(name), contents);
  EXPECT_EQ(stream.fclose(), -1);
}

TEST(BigFileWrite, SeekFlushesAndMovesBackOverWrittenBytes) {
  ScratchDir dir;
  const std::string name = dir / "out.bin";
  for (const uint32_t bufferSize : {0u, 8u}) {
    BigFile stream;
    stream.SetThrowOnError(1);
    ASSERT_TRUE(stream.EnableBuffering(bufferSize));
    ASSERT_NE(stream.fopen(name.c_str(), "wb"), 0);
    EXPECT_EQ(stream.fwrite("abcdef", 1, 6), 6u);
    // With the 8-byte buffer all six bytes are still in memory. They have to be written before the
    // move, so that 4 back from 6 gives offset 2 and "XY" replaces "cd".
    EXPECT_EQ(stream.fseek(-4, 1), 0) << bufferSize;
    EXPECT_EQ(stream.fwrite("XY", 2, 1), 2u);
    EXPECT_EQ(stream.fclose(), 0);
    EXPECT_EQ(ReadWholeFile(name), "abXYef") << bufferSize;
  }
}

TEST(BigFileWrite, LargeUnbufferedWriteArrivesWhole) {
  ScratchDir dir;
  const std::string name = dir / "large.bin";
  const std::string contents = Bytes(3 * 4394304 + 12345, 11);  // several pieces and a tail
  BigFile stream;
  stream.SetThrowOnError(1);
  ASSERT_NE(stream.fopen(name.c_str(), "wb"), 0);
  EXPECT_EQ(stream.fwrite(contents.data(), 1, static_cast<uint32_t>(contents.size())), contents.size());
  EXPECT_EQ(stream.fsize(), contents.size());
  EXPECT_EQ(stream.fclose(), 0);
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two strings of 13 million
  // bytes.
  EXPECT_TRUE(ReadWholeFile(name) == contents);
}

TEST(BigFileWrite, FullDeviceFailsEveryWay) {
  // /dev/full takes no byte: every write reports the disk full.
  BigFile unbuffered;
  unbuffered.SetThrowOnError(1);
  ASSERT_NE(unbuffered.fopen("/dev/full", "wb"), 0);
  EXPECT_TRUE(NamesPathAndReason(Thrown([&] { unbuffered.fwrite("x", 1, 1); }), "BigFile::fwrite(): WriteFile() failed",
                                 "/dev/full"));

  BigFile buffered;
  buffered.SetThrowOnError(1);
  ASSERT_TRUE(buffered.EnableBuffering(4));
  ASSERT_NE(buffered.fopen("/dev/full", "wb"), 0);
  // Three bytes fit the buffer of four, so the write succeeds although the device takes nothing;
  // the failure appears at the next flush.
  EXPECT_EQ(buffered.fwrite("abc", 1, 3), 3u);
  // The list is evaluated from left to right, so the seek fails first and the close second. That
  // the close fails too shows that the bytes of a failed flush stay waiting.
  for (const std::string& thrown : {Thrown([&] { buffered.fseek(0, 0); }), Thrown([&] { buffered.fclose(); })}) {
    EXPECT_TRUE(NamesPathAndReason(thrown, "BigFile::FlushBuffer(): WriteFile() failed", "/dev/full"));
  }
  // Without throwing, the owner can still close it.
  buffered.SetThrowOnError(0);
  EXPECT_EQ(buffered.fclose(), -1);
  EXPECT_FALSE(buffered.IsOpen());

  BigFile quiet;
  ASSERT_TRUE(quiet.EnableBuffering(4));
  ASSERT_NE(quiet.fopen("/dev/full", "wb"), 0);
  EXPECT_EQ(quiet.fwrite("abcdefghij", 1, 10), 0u);  // the first buffer never arrived
  EXPECT_EQ(quiet.fwrite("ab", 1, 2), 2u);           // fits the buffer
  // The codes tell the causes apart: -3 for a flush that failed, -1 for an unknown origin and -2
  // for a move that the system refused.
  EXPECT_EQ(quiet.fseek(0, 0), -3);
}

TEST(BigFileSeek, OriginsSizesAndFailures) {
  ScratchDir dir;
  const std::string name = dir / "sparse.bin";
  BigFile stream;
  stream.SetThrowOnError(1);
  ASSERT_NE(stream.fopen(name.c_str(), "wb"), 0);
  EXPECT_EQ(Thrown([&] { stream.fseek(0, 3); }), "BigFile::fseek(): Unknown origin specified");
  EXPECT_TRUE(NamesPathAndReason(Thrown([&] { stream.fseek(-1, 0); }), "BigFile::fseek(): SetFilePointer() failed",
                                 name));
  // Beyond 4 GiB, through the high half.
  const int64_t far = (int64_t{5} << 30) + 7;
  // The offset is 0x140000007. If the high half were lost, the write would land at 0x40000007 and
  // the size below would be just over 1 GiB.
  EXPECT_EQ(stream.fseek(far, 0), 0);
  EXPECT_EQ(stream.fwrite("!", 1, 1), 1u);
  EXPECT_EQ(stream.fsize(), static_cast<uint64_t>(far) + 1);
  EXPECT_EQ(stream.fclose(), 0);

  BigFile quiet;
  ASSERT_NE(quiet.fopen(name.c_str(), "rb"), 0);
  EXPECT_EQ(quiet.fseek(0, -1), -1);
  // The file is far + 1 bytes long, so this asks for position -1 and must fail. The next seek, one
  // back from the end, lands on the only byte written.
  EXPECT_EQ(quiet.fseek(-far - 2, 2), -2);
  EXPECT_EQ(quiet.fseek(-1, 2), 0);
  char byte = 0;
  EXPECT_EQ(quiet.fread(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, '!');
  EXPECT_EQ(quiet.fclose(), 0);
  EXPECT_EQ(quiet.fsize(), 0u);

  BigFile closed;
  EXPECT_EQ(closed.fclose(), -1);  // never opened: no message either way
  closed.SetThrowOnError(1);
  EXPECT_EQ(closed.fclose(), -1);
  EXPECT_EQ(Thrown([&] { closed.fsize(); }), "BigFile::fsize(): File not open; use BigFile::fopen() first");
}

TEST(BigFileQuickOpen, OpensConfiguresAndCleansUpAfterAFailure) {
  ScratchDir dir;
  const std::string name = dir / "archive.zip";
  EXPECT_TRUE(NamesPathAndReason(Thrown([&] { QuickOpen((dir / "missing").c_str(), "rb", true, false); }),
                                 "BigFile::fopen(): CreateFile() failed", dir / "missing"));
  // A quiet open that fails still returns an object, closed but usable, which the caller has to
  // delete; the throwing one above hands back nothing.
  std::unique_ptr<BigFile> quiet(QuickOpen((dir / "missing").c_str(), "rb", false, false));
  ASSERT_NE(quiet, nullptr);
  EXPECT_FALSE(quiet->IsOpen());
  EXPECT_EQ(quiet->fsize(), 0u);  // not throwing

  // Buffered: a whole MiB waits for the close.
  std::unique_ptr<BigFile> stream(QuickOpen(name.c_str(), "wb", true, true));
  ASSERT_TRUE(stream->IsOpen());
  const std::string contents = Bytes(1048576, 5);
  EXPECT_EQ(stream->fwrite(contents.data(), 1, 1048576), 1048576u);
  EXPECT_EQ(std::filesystem::file_size(name), 0u);
  EXPECT_EQ(Thrown([&] { stream->fseek(0, 9); }), "BigFile::fseek(): Unknown origin specified");
  EXPECT_EQ(std::filesystem::file_size(name), 1048576u);  // flushed before the origin test
  EXPECT_EQ(stream->fclose(), 0);

  // Destruction closes, and writes what still waits.
  BigFile* owned = QuickOpen(name.c_str(), "ab", true, true);
  // These four bytes wait in the buffer, and the test never calls fclose for this stream. The size
  // of 1048576 + 4 after the delete shows that the destructor flushed them.
  EXPECT_EQ(owned->fwrite("tail", 1, 4), 4u);
  delete owned;
  EXPECT_EQ(std::filesystem::file_size(name), 1048580u);

  BigFile unbuffered;
  EXPECT_TRUE(unbuffered.EnableBuffering(8));
  // Size 0 switches buffering off again, so the stream is opened as an unbuffered one.
  EXPECT_TRUE(unbuffered.EnableBuffering(0));
  ASSERT_NE(unbuffered.fopen(name.c_str(), "rb"), 0);
  char head[4];
  EXPECT_EQ(unbuffered.fread(head, 1, 4), 4u);
  EXPECT_EQ(std::string(head, 4), contents.substr(0, 4));
}

}  // namespace

namespace {

// Streams over one handle that the caller keeps: each has a position of its
// own, "w" empties the file and "a" starts at its end, buffered or not, and
// closing one leaves the handle open.
TEST(BigFileOver, StreamsShareAHandleThatStaysOpen) {
  ScratchDir dir;
  const std::string name = dir / "shared";
  // The handle needs both read and write access, because the streams opened over it below use
  // "wb", "ab" and "rb".
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  {
    std::unique_ptr<BigFile> writer(QuickOpenOver(handle, name.c_str(), "wb", true, true));
    EXPECT_EQ(writer->fwrite("0123456789", 1, 10), 10u);
    EXPECT_EQ(writer->fclose(), 0);
  }
  {
    std::unique_ptr<BigFile> appender(QuickOpenOver(handle, name.c_str(), "ab", true, false));
    EXPECT_EQ(appender->fwrite("abc", 1, 3), 3u);
    EXPECT_EQ(appender->fclose(), 0);
  }
  std::unique_ptr<BigFile> first(QuickOpenOver(handle, name.c_str(), "rb", true, true));
  std::unique_ptr<BigFile> second(QuickOpenOver(handle, name.c_str(), "rb", true, false));
  char a[4] = {};
  char b[4] = {};
  // The second stream moves to offset 10 before the first one reads, and its own read comes after
  // that. If they shared a position, each would read from where the other left it.
  EXPECT_EQ(second->fseek(-3, 2), 0);
  EXPECT_EQ(first->fread(a, 1, 4), 4u);
  EXPECT_EQ(second->fread(b, 1, 3), 3u);
  EXPECT_EQ(std::string(a, 4), "0123");
  EXPECT_EQ(std::string(b, 3), "abc");
  // The first stream has read four bytes, so moving two on gives offset 6 and the digits "67",
  // whatever the second stream has read meanwhile.
  EXPECT_EQ(first->fseek(2, 1), 0);
  EXPECT_EQ(first->fread(a, 1, 2), 2u);
  EXPECT_EQ(std::string(a, 2), "67");
  EXPECT_EQ(Thrown([&] { second->fseek(-1, 0); }).rfind("BigFile::fseek(): SetFilePointer() failed: \"", 0), 0u);
  EXPECT_EQ(first->fsize(), 13u);
  EXPECT_EQ(first->fclose(), 0);
  second.reset();
  {
    std::unique_ptr<BigFile> emptier(QuickOpenOver(handle, name.c_str(), "wb", true, false));
    EXPECT_EQ(emptier->fsize(), 0u);
  }
  // The handle is still the caller's to use and close.
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(handle, "x", 1, &written, nullptr));
  EXPECT_TRUE(CloseHandle(handle));
  // The direct write starts at the handle's own pointer. A size of 1 means that the pointer was
  // back at 0; left at 13, it would have made the file 14 bytes long.
  EXPECT_EQ(std::filesystem::file_size(name), 1u);
  EXPECT_TRUE(NamesPathAndReason(Thrown([&] { QuickOpenOver(INVALID_HANDLE_VALUE, "none", "rb", true, false); }),
                                 "BigFile::fopen(): CreateFile() failed", "none"));
}

}  // namespace
