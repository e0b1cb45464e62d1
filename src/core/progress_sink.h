// What the analysis and the encoder report their progress to. They know
// nothing of the screen: the driver registers its implementation once before
// any work, and until then reports go nowhere.
#pragma once

#include <cstdint>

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

  // The meter of one stage, over total units. A meter given no text pointer
  // draws its own line when refreshed.
  virtual void StartMeter(uint64_t total, uint32_t* percentOut, const char** textOut) = 0;
  // value all ones stands for one more unit; true when a refresh was made,
  // false also while no meter runs.
  virtual bool AdvanceMeter(uint64_t value, uint32_t* percentOut, const char** textOut) = 0;
  // Completes the meter and lets it go.
  virtual void FinishMeter(uint32_t* percentOut, const char** textOut) = 0;

 protected:
  ~ProgressSink() = default;
};

// Set once before any work; the sink outlives every report.
void RegisterProgressSink(ProgressSink& sink);
ProgressSink& Progress();
