// A job's progress as the drawing thread reads it: the job's sink writes its
// slot, the thread that draws the line reads it without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/progress_sink.h"

struct ProgressSlot {
  std::atomic<uint32_t> stage{0};
  std::atomic<uint32_t> percent{0};
  std::atomic<const char*> note{nullptr};
};

// Reports into the slot it is attached to; the job's owner says in CheckStop
// when the job must end.
class SlotProgress : public ProgressSink {
 public:
  void BeginFile(const char*) override {}
  void ShowStage(uint32_t percent) override {
    slot->percent.store(percent, std::memory_order_relaxed);
    CheckStop();
  }
  void ShowStageFraction(uint32_t done, uint32_t total) override {
    uint32_t p = total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
    if (p >= 100) p = done < total ? 99 : 100;
    ShowStage(p);
  }
  void NextStage() override {
    slot->note.store(nullptr, std::memory_order_relaxed);
    slot->stage.fetch_add(1, std::memory_order_relaxed);
  }
  void ShowNote(const char* text) override { slot->note.store(text, std::memory_order_relaxed); }
  void StartMeter(uint64_t total, uint32_t* percentOut, const char**) override {
    meterTotal = total;
    meterCount = 0;
    if (percentOut != nullptr) *percentOut = 0;
  }
  bool AdvanceMeter(uint64_t value, uint32_t* percentOut, const char**) override {
    meterCount = value == UINT64_MAX ? meterCount + 1 : value;
    if ((meterCount & 0x3FFF) != 0 && value == UINT64_MAX) return false;
    if (percentOut != nullptr) {
      *percentOut = meterTotal == 0 ? 100 : static_cast<uint32_t>(meterCount * 100 / meterTotal);
      if (*percentOut > 100) *percentOut = 100;
    }
    return percentOut != nullptr;
  }
  void FinishMeter(uint32_t* percentOut, const char**) override {
    if (percentOut != nullptr) *percentOut = 100;
  }

 protected:
  void AttachSlot(ProgressSlot& to) { slot = &to; }

 private:
  ProgressSlot* slot = nullptr;
  uint64_t meterTotal = 0;
  uint64_t meterCount = 0;
};
