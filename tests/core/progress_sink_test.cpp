#include "core/progress_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/progress.h"
#include "core/file_entry.h"
#include "core/settings.h"
#include "deflate/encoder.h"
#include "matchfinder/analysis.h"
#include "support/encode_harness.h"
#include "app/file_loading.h"

namespace {

// Keeps what the analysis and the encoder report, and checks that percentages
// stay in range and meters never overlap.
class RecordingSink final : public ProgressSink {
 public:
  void BeginFile(const char* path) override { files.emplace_back(path); }
  void ShowStage(uint32_t percent) override { EXPECT_LE(percent, 100u); }
  void ShowStageFraction(uint32_t done, uint32_t total) override { EXPECT_LE(done, total); }
  void NextStage() override { ++stages; }
  void StartMeter(uint64_t, uint32_t*, const char**) override {
    EXPECT_FALSE(meterRunning);
    meterRunning = true;
    ++meters;
  }
  bool AdvanceMeter(uint64_t, uint32_t*, const char**) override { return false; }
  void FinishMeter(uint32_t*, const char**) override {
    EXPECT_TRUE(meterRunning);
    meterRunning = false;
  }

  std::vector<std::string> files;
  uint32_t stages = 0;
  uint32_t meters = 0;
  bool meterRunning = false;
};

// The encoder prints nothing of its own: every stage it goes through reaches
// the sink it is given, stage 0 to the last one the line counts, with and
// without the equal-partition search.
TEST(ProgressSink, EncoderReportsEveryStageToItsSink) {
  const std::string path = VELMORZE_SOURCE_DIR "/tests/fixtures/corpus/fields.c";
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"-n"}}) {
    const Settings& settings = PrepareRun(options);
    RecordingSink sink;
    FileEntry entry{};
    entry.fullPath = entry.storedName = path.c_str();
    testing::internal::CaptureStdout();
    FileAnalysis file;
    auto analyser = std::make_unique<MatchAnalyser>(settings);
    AnalyseFile(*analyser, file, entry, sink, settings.latesttime);
    Encoder encoder(settings, sink);
    std::vector<uint8_t> member;
    encoder.DeflateFile(file, entry, member);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, "");
    EXPECT_EQ(sink.files, std::vector<std::string>{path});
    EXPECT_EQ(sink.stages, settings.stagecount + 1) << options.size();
    EXPECT_EQ(sink.meters, 4u);  // three analysis passes and the write
    EXPECT_FALSE(sink.meterRunning);
  }
}

}  // namespace
