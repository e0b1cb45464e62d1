#include "app/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/console_text.h"
#include "core/break_check.h"
#include "platform/winapi.h"

namespace {

constexpr uint32_t kRingSlots = 128;
constexpr uint32_t kSlotSize = 64;
// Per thread, so that a caller's texts are never overwritten by another's.
thread_local char numberRing[kRingSlots][kSlotSize];
thread_local uint32_t nextSlot;

// Tests replace the clock; the program never sets it.
uint32_t (*tickSource)() = nullptr;

uint32_t Ticks() { return tickSource != nullptr ? tickSource() : GetTickCount(); }

// Tests give the console a width; the program asks the terminal.
uint32_t (*columnsSource)() = nullptr;

uint32_t Columns() { return columnsSource != nullptr ? columnsSource() : ConsoleColumns(); }

void CheckOutput() {
  std::fflush(stdout);
  // A reader that went away (a closed pipe) ends the run like any failed write.
  if (std::ferror(stdout)) throw "Could not write to standard output";
}

// Keeps every text position of the meter inside its line.
constexpr size_t kTitleLimit = 900;

// Percent of part in whole, as the double quotient's whole part; never out of range.
uint32_t WholePercent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 100;
  const double p = static_cast<double>(part) * 100.0 / static_cast<double>(whole);
  return p >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(p);
}

}  // namespace

void SetProgressTickSource(uint32_t (*source)()) { tickSource = source; }
void SetConsoleColumnsSource(uint32_t (*source)()) { columnsSource = source; }

void ConsoleProgressLine::BeginFile(const char* path) {
  stageNumber = 0;
  note = nullptr;
  meter.reset();
  FormatFileLabel(path, stageLabel);
  if (!redraws) return;
  std::fputs(stageLabel, stdout);
  drawnWidth = ShownWidth(stageLabel);
  std::fflush(stdout);
}

void ConsoleProgressLine::ShowStage(uint32_t percent) {
  CheckBreak();
  if (stageNumber > settings.stagecount) {
    Redraw(stageLabel, nullptr, "");
    return;
  }
  char stage[64];
  std::snprintf(stage, sizeof stage, " %u/%u...    %3u%%", stageNumber, settings.stagecount, percent);
  Redraw(std::string(stageLabel) + stage, note, "");
}

void ConsoleProgressLine::Redraw(const std::string& head, const char* noteText, const std::string& tail) {
  if (!redraws) return;
  const uint32_t columns = Columns();
  // The last column is left free: some consoles wrap as soon as it is written.
  const size_t fit = columns > 1 ? columns - 1 : SIZE_MAX;
  const size_t headWidth = ShownWidth(head);
  const size_t tailWidth = ShownWidth(tail);
  std::string line = head;
  size_t width = headWidth;
  if (noteText != nullptr && noteText[0] != '\0' && headWidth + tailWidth + 1 < fit) {
    size_t noteWidth = 0;
    line += ' ' + ShownPrefix(noteText, fit - headWidth - tailWidth - 1, &noteWidth);
    width += 1 + noteWidth;
  }
  line += tail;
  width += tailWidth;
  if (width > fit) line = ShownPrefix(line, fit, &width);
  Draw(line, width, columns);
}

void ConsoleProgressLine::EndLine(const std::string& text) {
  if (redraws) {
    Draw(text, ShownWidth(text), 0);
  } else {
    std::fputs(text.c_str(), stdout);
  }
  std::fputs("\n", stdout);
  drawnWidth = 0;
  CheckOutput();
}

void ConsoleProgressLine::Draw(const std::string& line, size_t width, size_t columns) {
  size_t blanks = drawnWidth > width ? drawnWidth - width : 0;
  if (columns > 1 && width + blanks > columns - 1) blanks = width < columns - 1 ? columns - 1 - width : 0;
  std::fputs("\r", stdout);
  std::fputs(line.c_str(), stdout);
  if (blanks != 0) std::printf("%*s", static_cast<int>(blanks), "");
  drawnWidth = width;
  CheckOutput();
}

void ConsoleProgressLine::ShowNote(const char* text) {
  note = text;
}

void ConsoleProgressLine::ShowStageFraction(uint32_t done, uint32_t total) {
  uint32_t p = 100;
  if (total != 0) {
    const double q = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    p = q >= 100.0 ? 100 : static_cast<uint32_t>(q);
  }
  if (p >= 100) p = done < total ? 99 : 100;
  ShowStage(p);
}

const char* FormatNumber(uint64_t value) {
  char* slot = numberRing[nextSlot];
  nextSlot = (nextSlot + 1) % kRingSlots;
  const int digits = std::snprintf(slot, kSlotSize, "%" PRIu64, value);
  int from = digits;                   // end of the digits still in place
  int to = digits + (digits - 1) / 3;  // end of the grown text
  slot[to] = '\0';
  while (to > from) {
    from -= 3;
    to -= 3;
    std::memmove(slot + to, slot + from, 3);
    slot[--to] = ',';
  }
  return slot;
}

void cProgress::Init(const char* title, uint64_t totalUnits, uint32_t* percentOut, const char** textOut) {
  count = 0;
  refreshMask = 0;
  timeLength = 7;
  total = totalUnits;
  startTick = lastTick = Ticks();
  const char* formattedTotal = FormatNumber(total);
  totalWidth = static_cast<uint32_t>(std::strlen(formattedTotal));
  const size_t titleLength = std::min(std::strlen(title), kTitleLimit);
  const int length = std::snprintf(line, sizeof line, "\r%.*s%*s of %s -- Time left: ?:??:??",
                                   static_cast<int>(titleLength), title, static_cast<int>(totalWidth),
                                   " ", formattedTotal);
  countField = line + 1 + titleLength;
  countEnd = countField + totalWidth;
  timeText = line + length - 7;
  Show(percentOut, textOut);
}

void cProgress::Show(uint32_t* percentOut, const char** textOut) {
  // A count wider than the field is cut to it rather than run over the rest of the line.
  const char* formatted = FormatNumber(count);
  size_t width = std::strlen(formatted);
  if (width > totalWidth) width = totalWidth;
  std::memset(countField, ' ', totalWidth - width);
  std::memcpy(countField + (totalWidth - width), formatted, width);
  if (textOut != nullptr) {
    *textOut = line + 1;
  } else {
    if (std::memcmp(timeText - 11, "Total time: ", 12) == 0) {
      const size_t length = std::strlen(line);
      if (line[length - 1] != '\n') {
        line[length] = '\n';
        line[length + 1] = '\0';
      }
    }
    std::printf("%s", line);
    std::fflush(stdout);
  }
  if (percentOut != nullptr) *percentOut = WholePercent(count, total);
}

bool cProgress::Update(uint64_t value, uint32_t* percentOut, const char** textOut) {
  if (value == UINT64_MAX) {
    ++count;
  } else {
    count = value;
  }
  if ((count & refreshMask) != 0) return false;

  CheckBreak();
  const uint32_t now = Ticks();
  const uint32_t sinceLast = now - lastTick;
  lastTick = now;
  if (sinceLast < 1500 && refreshMask < (uint64_t{1} << 63)) {
    refreshMask = refreshMask * 2 + 1;
  } else if (sinceLast > 2500 && refreshMask != 0) {
    refreshMask /= 2;
  }

  const uint32_t elapsed = now - startTick;
  // With no count yet there is nothing to scale; the old time text stays.
  if (elapsed != 0 && count != 0) {
    const double spent = static_cast<double>(elapsed) * 0.001;
    const double left = spent * static_cast<double>(total) / static_cast<double>(count) - spent + 0.5;
    uint32_t r = 0;
    if (left >= 4294967295.0) {
      r = UINT32_MAX;
    } else if (left > 0) {
      r = static_cast<uint32_t>(left);
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%u:%02u:%02u", r / 3600, (r / 60) % 60, r % 60);
    const uint32_t newLength = static_cast<uint32_t>(length);
    if (newLength < timeLength && textOut == nullptr) {
      const int lineLength = static_cast<int>(timeText - (line + 1)) + length;
      std::printf("\r%*s", lineLength + static_cast<int>(timeLength - newLength), " ");
    }
    std::memcpy(timeText, text, newLength + 1);
    timeLength = newLength;
  }
  Show(percentOut, textOut);
  return true;
}

void cProgress::Finish(uint32_t* percentOut, const char** textOut) {
  const uint64_t s = (uint64_t{Ticks() - startTick} + 500) / 1000;
  const uint32_t seconds = static_cast<uint32_t>(s);
  std::snprintf(timeText - 11, static_cast<size_t>(line + sizeof line - (timeText - 11)),
                "Total time: %u:%02u:%02u", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  count = total;
  Show(percentOut, textOut);
}

cProgress* QuickInit(const char* title, uint64_t total, uint32_t* percentOut, const char** textOut) {
  cProgress* meter = new (std::nothrow) cProgress;
  if (meter == nullptr) throw "QuickInit(): Could not new cProgress";
  meter->Init(title, total, percentOut, textOut);
  return meter;
}

// The label begins with the last component of path, which is UTF-8 like
// everything the program prints; a stored name may be in the OEM code page
// instead. Columns are counted as the terminal draws them.
void FormatFileLabel(const char* path, char (&label)[kStageLabelSize]) {
  constexpr size_t kNameColumns = 16;
  constexpr size_t kCutColumns = 12;
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (IsPathSeparator(*p)) name = p + 1;
  }
  size_t width = ShownWidth(name);
  std::string shown;
  if (width >= kNameColumns) {
    shown = ShownPrefix(name, kCutColumns, &width) + "...";
    width += 3;
  } else {
    shown = ShownText(name);
  }
  shown.append(kNameColumns - width, ' ');
  std::snprintf(label, kStageLabelSize, "  Adding: %sVelmorzing ", shown.c_str());
}

// A meter asked for no text prints its own line; without a terminal it is
// given somewhere to put the text instead.
void ConsoleProgressLine::StartMeter(uint64_t total, uint32_t* percentOut, const char** textOut) {
  meter.reset(QuickInit("", total, percentOut, MeterText(textOut)));
}

bool ConsoleProgressLine::AdvanceMeter(uint64_t value, uint32_t* percentOut, const char** textOut) {
  return meter != nullptr && meter->Update(value, percentOut, MeterText(textOut));
}

void ConsoleProgressLine::FinishMeter(uint32_t* percentOut, const char** textOut) {
  meter->Finish(percentOut, MeterText(textOut));
  meter.reset();
}

const char** ConsoleProgressLine::MeterText(const char** textOut) {
  return textOut != nullptr || redraws ? textOut : &unshownMeterText;
}
