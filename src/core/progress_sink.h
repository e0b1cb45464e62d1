// What the analysis and the encoder report their progress to, and where they
// learn that the run is to stop. They know nothing of the screen: the driver
// hands each of them the sink of the worker they run on.
#pragma once

#include <cstdint>

#include "core/break_check.h"

class ProgressSink {
 public:
  // Starts the progress line of the file at path.
  virtual void BeginFile(const char* path) = 0;
  // Redraws the line with the given percentage of the current stage.
  virtual void ShowStage(uint32_t percent) = 0;
  // Redraws it with the percentage of done out of total; 100 only once done reaches total.
  virtual void ShowStageFraction(uint32_t done, uint32_t total) = 0;
  // The next stage of the file begins.
  virtual void NextStage() = 0;
  // What the stage is doing, shown after its percentage until the next stage
  // or note; a text that lives for the run, or nullptr for none.
  virtual void ShowNote(const char* /*note*/) {}

  // The meter of one stage, over total units. A meter given no text pointer
  // draws its own line when refreshed.
  virtual void StartMeter(uint64_t total, uint32_t* percentOut, const char** textOut) = 0;
  // value all ones stands for one more unit; true when a refresh was made,
  // false also while no meter runs.
  virtual bool AdvanceMeter(uint64_t value, uint32_t* percentOut, const char** textOut) = 0;
  // Completes the meter and lets it go.
  virtual void FinishMeter(uint32_t* percentOut, const char** textOut) = 0;
  // Throws when the run is to stop: a break, or a failure elsewhere in the run.
  virtual void CheckStop() { CheckBreak(); }

 protected:
  ~ProgressSink() = default;
};

// Reports nothing; stops on a break only.
class SilentProgress : public ProgressSink {
 public:
  void BeginFile(const char*) override {}
  void ShowStage(uint32_t) override {}
  void ShowStageFraction(uint32_t, uint32_t) override {}
  void NextStage() override {}
  void StartMeter(uint64_t, uint32_t*, const char**) override {}
  bool AdvanceMeter(uint64_t, uint32_t*, const char**) override { return false; }
  void FinishMeter(uint32_t*, const char**) override {}
};

// Reports nothing; stops when the sink it forwards to stops. What a helper
// working for a file reports to: only the file's own thread draws.
class StopForwardingProgress final : public SilentProgress {
 public:
  explicit StopForwardingProgress(ProgressSink& owner) : sink(owner) {}
  void CheckStop() override { sink.CheckStop(); }

 private:
  ProgressSink& sink;
};
