// The per-file progress line, the time-left meter and number formatting.
#pragma once

#include <cstdint>

#include "core/progress_sink.h"

inline constexpr uint32_t kStageLabelSize = 257;

extern char stageLabel[kStageLabelSize];
extern uint32_t stageNumber;

// The start of a file's progress line: its name and the stage word.
void FormatFileLabel(const char* path, char (&label)[kStageLabelSize]);

// Redraws the current file's progress line with the given percentage.
void ShowStage(uint32_t percent);
// Redraws it with the percentage of done out of total; 100 only once done reaches total.
void ShowStageFraction(uint32_t done, uint32_t total);

// Decimal with "," between groups of three; valid until 128 more calls.
const char* FormatNumber(uint64_t value);

class cProgress {
 public:
  void Init(const char* title, uint64_t total, uint32_t* percentOut, const char** textOut);
  // value all ones stands for one more unit; true when a refresh was made.
  bool Update(uint64_t value, uint32_t* percentOut, const char** textOut);
  void Finish(uint32_t* percentOut, const char** textOut);
  void Show(uint32_t* percentOut, const char** textOut);

  uint64_t count;
  uint32_t timeLength;
  uint32_t lastTick;
  uint64_t refreshMask;
  uint32_t totalWidth;
  uint64_t total;
  char* countField;
  char line[1024];
  char* countEnd;
  uint32_t startTick;
  char* timeText;
};

// Creates and starts a meter, owned by the caller.
cProgress* QuickInit(const char* title, uint64_t total, uint32_t* percentOut, const char** textOut);

// The module-level owner of the one meter that exists at a time.
extern cProgress* progressMeter;

// Destroys the meter that progressMeter owns, if any, and forgets it.
void ReleaseProgressMeter();

// The progress line above as the sink the encoder reports to, its meter owned
// by progressMeter.
ProgressSink& ConsoleProgress();
