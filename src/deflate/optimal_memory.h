// What -o holds: the limits its searches keep to, the allowance of the
// pool's parsers, and the peak it may reach for a file.
#pragma once

#include <cstdint>

// Sources are found into a store for spans up to kMaxCachedSpan bytes: at
// most one per distance code and position. The file's are joined from such
// parts.
inline constexpr uint32_t kMaxCachedSpan = uint32_t{1} << 20;
// The most the file's sources, shared by all its searches, may hold: where
// each position's start and the sources themselves.
inline constexpr uint64_t kFileSourceBudget = uint64_t{384} << 20;
// The file's sources are found in parts of at least this many bytes: a
// part's tree starts a window before it.
inline constexpr uint32_t kMinSourcePart = uint32_t{64} << 10;
// Longer blocks are cut even where one code would do: the search's memory
// grows with the block.
inline constexpr uint32_t kMaxOptimalBlock = uint32_t{1} << 20;

// The most one parser holds per byte of its range: steps (8), the best
// parse (4), where each position's sources start (4) and at most 30 sources
// of 4 bytes; plus the tree.
inline constexpr uint64_t kOptimalBytesPerByte = 8 + 4 + 4 + 4 * 30;
// Of which the sources and where each position's start,
inline constexpr uint64_t kSourceBytesPerByte = 4 + 4 * 30;
// and the steps and the best parse.
inline constexpr uint64_t kStepBytesPerByte = 8 + 4;
// What the pool's parsers may hold together.
inline constexpr uint64_t kOptimalPoolAllowance = uint64_t{512} << 20;

// The chains of iterations a piece to be written runs, each parse kept,
// for pieces of this many bytes together at most.
inline constexpr uint32_t kChainCount = 4;
inline constexpr uint64_t kKeptParseSpan = kOptimalPoolAllowance / kSourceBytesPerByte;
// Random restarts per chosen block: as many as kRestartBytes of passes over
// the file allow, at most kMaxRestarts.
inline constexpr uint32_t kMaxRestarts = 8;
inline constexpr uint32_t kRestartBytes = uint32_t{8} << 20;
uint32_t RestartCount(uint32_t fileSize);

// The most -o holds for a file of size bytes while it is written, with a
// pool of workers threads.
uint64_t OptimalPeakBytes(uint32_t size, uint32_t workers);

// How the pieces of a block search share the allowance on a pool of
// poolSize: parsers at most (each holding its steps and best parse for the
// longest piece, and a tree), and what the pieces' sources found for all of
// them may hold together.
struct PieceMemory {
  uint32_t parsers;
  uint64_t stores;
};
PieceMemory PlanPieceMemory(uint64_t longest, uint32_t poolSize);
