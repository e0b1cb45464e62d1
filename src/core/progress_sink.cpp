/*
 * Keeps the one sink that Progress() hands out, silent until RegisterProgressSink puts another in
 * its place, so callers can report without checking for null.
 */
#include "core/progress_sink.h"

namespace {

class SilentProgress final : public ProgressSink {
 public:
  void BeginFile(const char*) override {}
  void ShowStage(uint32_t) override {}
  void ShowStageFraction(uint32_t, uint32_t) override {}
  void NextStage() override {}
  void StartMeter(uint64_t, uint32_t*, const char**) override {}
  bool AdvanceMeter(uint64_t, uint32_t*, const char**) override { return false; }
  void FinishMeter(uint32_t*, const char**) override {}
};

SilentProgress silentProgress;
ProgressSink* registeredSink = &silentProgress;

}  // namespace

// Only the address is kept, so the sink must outlive its use through Progress().
void RegisterProgressSink(ProgressSink& sink) { registeredSink = &sink; }

ProgressSink& Progress() { return *registeredSink; }
