// The per-file progress line, the time-left meter and number formatting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/progress_sink.h"
#include "core/settings.h"

inline constexpr uint32_t kStageLabelSize = 257;

// The start of a file's progress line: its name as the console shows it (cut
// and padded to 16 columns), then the stage word.
void FormatFileLabel(const char* path, char (&label)[kStageLabelSize]);

// Decimal with "," between groups of three; valid until 128 more calls on
// the same thread.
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

// The per-file progress line on the console as the sink the encoder reports
// to: the file's label, its stage and the one meter that runs at a time. It
// also owns what the console's line shows, so that whatever is drawn over it
// blanks what a longer line before left.
//
// Output that is no terminal (a file, a pipe, a log) gets no progress at
// all: a redraw there is only bytes that bury the lines around it. The lines
// that EndLine prints come out the same either way.
class ConsoleProgressLine final : public ProgressSink {
 public:
  // Counts the stages as settings say; they must outlive the line.
  explicit ConsoleProgressLine(bool redrawsInPlace = true, const Settings& runSettings = kDefaultSettings)
      : redraws(redrawsInPlace), settings(runSettings) {}
  ConsoleProgressLine(const ConsoleProgressLine&) = delete;
  ConsoleProgressLine& operator=(const ConsoleProgressLine&) = delete;

  // Prints the file's label and counts its stages from 0 again; a meter that
  // a failed file left running is dropped.
  void BeginFile(const char* path) override;
  void ShowStage(uint32_t percent) override;
  void ShowStageFraction(uint32_t done, uint32_t total) override;
  void NextStage() override {
    ++stageNumber;
    note = nullptr;
  }
  void ShowNote(const char* text) override;

  void StartMeter(uint64_t total, uint32_t* percentOut, const char** textOut) override;
  bool AdvanceMeter(uint64_t value, uint32_t* percentOut, const char** textOut) override;
  void FinishMeter(uint32_t* percentOut, const char** textOut) override;

  // Draws head, " " and note (when there is one) and tail over the line in
  // place. On a terminal the line is cut to its width, the note first, so
  // that a redraw never starts a new line; the texts are as the console
  // shows them (see console_text.h).
  void Redraw(const std::string& head, const char* note, const std::string& tail);
  // Prints text over the line and ends it: the next line starts afresh.
  void EndLine(const std::string& text);

 private:
  // Prints "\r", line and the blanks over what is left of the line before.
  void Draw(const std::string& line, size_t width, size_t columns);
  // Where the meter puts its text: textOut, or a place of its own that
  // nothing shows when the meter would print and may not.
  const char** MeterText(const char** textOut);

  const bool redraws;
  const Settings& settings;
  char stageLabel[kStageLabelSize] = {};
  uint32_t stageNumber = 0;
  const char* note = nullptr;
  size_t drawnWidth = 0;  // columns of what the line shows now
  std::unique_ptr<cProgress> meter;
  const char* unshownMeterText = nullptr;
};
