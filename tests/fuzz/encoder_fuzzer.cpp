// Any bytes as a file to compress, under options taken from the first three
// bytes. The member must be the file again: zlib inflates it to exactly the
// file's bytes, its length and CRC-32 as recorded; a Deflate member never
// longer than the file, its blocks covering the file. Under -o the member is
// never larger than without, below the size from which -o's blocks are a
// search of its own.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deflate/optimal_parsing.h"
#include "memory_file.h"
#include "support/encode_harness.h"

namespace {

constexpr size_t kOptionBytes = 3;

// Splits tried per block: the fewest, where the search differs most, and a
// few more; many would make each run take seconds.
constexpr uint32_t kSplits[] = {0, 3, 4, 5, 6, 8, 12, 20};

// byte 0: bit 0 -n, bit 1 -a, bits 2-3 -x, bits 4-6 -s (0: none);
// byte 1: -d (0 to 13; 14, 15 none) in the low nibble;
// byte 2: -f (0: none, else 2 to 256).
std::vector<std::string> OptionsFrom(const uint8_t* bytes) {
  std::vector<std::string> options;
  if (bytes[0] & 1) options.push_back("-n");
  if (bytes[0] & 2) options.push_back("-a");
  if (const uint32_t x = (bytes[0] >> 2) & 3; x != 0) options.push_back("-x" + std::to_string(x));
  if (const uint32_t s = kSplits[(bytes[0] >> 4) & 7]; s != 0) options.push_back("-s" + std::to_string(s));
  if (const uint32_t d = bytes[1] & 15; d <= 13) options.push_back("-d" + std::to_string(d));
  if (bytes[2] != 0) options.push_back("-f" + std::to_string(2 + (bytes[2] - 1)));
  return options;
}

std::string Describe(const std::vector<std::string>& options) {
  std::string text;
  for (const std::string& option : options) text += (text.empty() ? "" : " ") + option;
  return text.empty() ? "no options" : text;
}

// The member's data as the file it holds; a Fault when it is anything else.
void CheckMember(const EncodedMember& member, const uint8_t* file, size_t size, const std::string& run) {
  const uLong crc = crc32(crc32(0, nullptr, 0), file, static_cast<uInt>(size));
  if (member.size != size || member.crc32 != static_cast<uint32_t>(crc)) Fault(run + ": size or CRC-32 recorded wrong");
  if (member.method == 0) {
    if (member.data.size() != size || (size != 0 && std::memcmp(member.data.data(), file, size) != 0)) {
      Fault(run + ": stored member is not the file");
    }
    return;
  }
  if (member.method != 8) Fault(run + ": method " + std::to_string(member.method));
  // Smaller in bits, so at most as long in bytes.
  if (member.data.size() > size) Fault(run + ": Deflate member longer than the file");

  // The blocks the verbose report lists cover the file once, in order, and
  // their bits make up the stream.
  uint64_t bits = 0;
  uint32_t reached = 0;
  for (const BlockInfo& block : member.blocks) {
    if (block.start != reached || block.end < block.start) Fault(run + ": blocks do not follow one another");
    reached = block.end;
    bits += block.bits;
  }
  if (reached != size) Fault(run + ": blocks do not cover the file");
  if ((bits + 7) / 8 != member.data.size()) {
    Fault(run + ": the blocks' bits (" + std::to_string(bits) + ") are not the stream's length (" +
          std::to_string(member.data.size()) + " bytes): " + DescribeBlocks(member.blocks));
  }

  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) Fault("inflateInit2 failed");
  std::vector<uint8_t> inflated(size + 1);
  z.next_in = const_cast<Bytef*>(member.data.data());
  z.avail_in = static_cast<uInt>(member.data.size());
  z.next_out = inflated.data();
  z.avail_out = static_cast<uInt>(inflated.size());
  const int status = inflate(&z, Z_FINISH);
  const size_t made = inflated.size() - z.avail_out;
  const uInt left = z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END) Fault(run + ": member does not inflate (zlib " + std::to_string(status) + ")");
  if (left != 0) Fault(run + ": bytes after the final block");
  if (made != size || std::memcmp(inflated.data(), file, size) != 0) Fault(run + ": member inflates to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The harness's own checks end the run as a crash.
  GTEST_FLAG_SET(throw_on_failure, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kOptionBytes) return 0;
  static MemoryFile input("velmorze-fuzz-input");
  const uint8_t* const file = data + kOptionBytes;
  const size_t fileSize = size - kOptionBytes;
  input.Assign(file, fileSize);

  std::vector<std::string> options = OptionsFrom(data);
  const std::string run = Describe(options);
  const EncodedMember plain = EncodeFile(input.Path(), options);
  CheckMember(plain, file, fileSize, run);
  options.push_back("-o");
  const EncodedMember optimal = EncodeFile(input.Path(), options);
  CheckMember(optimal, file, fileSize, run + " -o");
  if (fileSize < OptimalParsing::kAloneFromBytes && optimal.data.size() > plain.data.size()) {
    Fault(run + ": -o member of " + std::to_string(optimal.data.size()) + " bytes, without -o " +
          std::to_string(plain.data.size()));
  }
  return 0;
}
