// Huffman code lengths by repeated merging of the two lightest nodes, with a
// limit: a tree that comes out too deep is squeezed level by level through
// the counts of codes per length, and the lengths are then handed out again
// in order of weight. Not optimal under the limit, but cheap and fixed: every
// tie rule below decides bytes of the output. Codes are canonical and stored
// bit-reversed, ready to be sent least significant bit first.

#include "huffman/code_lengths.h"

#include <cstring>

#include "core/copy_block.h"
#include "huffman/sort.h"
#include "model/deflate_tables.h"

// Merges the two lightest nodes until one tree is left and gives every used
// symbol its depth as len; returns the deepest.
//
// A node is represented by its head entry, whose weight is the node's total
// and whose len is the head leaf's depth inside the node, the figure the
// insertion order compares. Rather than walking each node's chain of leaves
// at every merge to deepen them, the merges are recorded as a tree and the
// depths are read off it at the end; they come out the same.
uint32_t CodeLengthBuilder::MergeNodes(uint32_t used) {
  uint32_t k = used - 1;
  for (uint32_t i = 0; i < used; ++i) nodeOfHead[activeList[i]] = activeList[i];
  uint32_t merges = 0;
  while (k > 0) {
    const uint32_t a = activeList[k - 1];
    const uint32_t b = activeList[k];
    CodeEntry& head = WorkEntries[a];
    head.weight += WorkEntries[b].weight;
    ++head.len;
    const uint32_t sum = head.weight;
    mergedFirst[merges] = nodeOfHead[a];
    mergedSecond[merges] = nodeOfHead[b];
    nodeOfHead[a] = kWorkEntries + merges;
    ++merges;

    --k;
    // active[0..k-1] never increases in weight from front to back: skip the
    // lighter nodes by bisection, then go in front of equal weights whose
    // head sits higher and behind the others.
    uint32_t lo = 0;
    uint32_t hi = k;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (WorkEntries[activeList[mid]].weight < sum) hi = mid;
      else lo = mid + 1;
    }
    uint32_t j = lo;
    while (j > 0) {
      const CodeEntry& other = WorkEntries[activeList[j - 1]];
      if (other.weight != sum || other.len >= head.len) break;
      --j;
    }
    std::memmove(activeList + j + 1, activeList + j, (k - j) * sizeof(uint32_t));
    activeList[j] = a;
  }

  // Depths from the root down; merge t created node kWorkEntries + t.
  uint32_t maxdepth = 0;
  nodeDepth[kWorkEntries + merges - 1] = 0;
  for (uint32_t t = merges; t-- > 0;) {
    const uint32_t depth = nodeDepth[kWorkEntries + t] + 1;
    nodeDepth[mergedFirst[t]] = depth;
    nodeDepth[mergedSecond[t]] = depth;
  }
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t s = sortedOrder[i];
    const uint32_t depth = nodeDepth[s];
    WorkEntries[s].len = depth;
    if (depth > maxdepth) maxdepth = depth;
  }
  return maxdepth;
}

// Squeezes the tree into maxlen levels, working on the counts of codes per
// length, then hands the lengths out again in order of weight.
void CodeLengthBuilder::LimitLengths(uint32_t used, uint32_t maxlen) {
  std::memset(levelCount, 0, sizeof(levelCount));
  for (uint32_t i = 0; i < used; ++i) ++levelCount[WorkEntries[sortedOrder[i]].len];

  uint32_t level;
  uint32_t numavail;
  do {
    // A leaf between lengths 1 and maxlen - 1 turns into an inner node.
    uint32_t j = maxlen - 1;
    for (;;) {
      if (j == 0 || j >= kCodeLevels) throw "numavail is not zero!?!?!?";
      if (levelCount[j] != 0) break;
      --j;
    }
    --levelCount[j];
    levelCount[j + 1] += 2;

    level = 1;
    while (levelCount[level] == 0) ++level;
    numavail = 1u << level;
    uint32_t remaining = used;
    for (;;) {
      if (remaining <= numavail) {
        levelCount[level] = remaining;
        numavail -= remaining;
        break;
      }
      numavail -= levelCount[level];
      remaining -= levelCount[level];
      // The counts always describe a full tree, so this never runs off the table.
      if (++level > kCodeLevels) throw "numavail is not zero!?!?!?";
      numavail <<= 1;
      if (remaining == 0) break;
    }
  } while (level > maxlen);

  if (numavail != 0) throw "numavail is not zero!?!?!?";

  uint32_t length = 1;
  uint32_t left = levelCount[1];
  for (uint32_t i = 0; i < used; ++i) {
    while (left == 0) left = levelCount[++length];
    WorkEntries[sortedOrder[i]].len = length;
    --left;
  }
}

void CodeLengthBuilder::BuildLengths(const uint32_t* freq, uint32_t n, uint8_t* lengths, uint32_t maxlen) {
  std::memset(WorkEntries, 0, n * sizeof(CodeEntry));

  uint32_t used = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (freq[i] != 0) {
      ++used;
      last = i;
    }
  }

  if (used == 1) {
    WorkEntries[last].len = 1;
  } else if (used > 1) {
    for (uint32_t i = 0; i < n; ++i) {
      WorkEntries[i].weight = freq[i];
      sortedOrder[i] = i;
    }
    SortByWeight(WorkEntries, sortedOrder, n);
    CopyBlock(activeList, sortedOrder, n * sizeof(uint32_t));
    if (MergeNodes(used) > maxlen) LimitLengths(used, maxlen);
  }

  for (uint32_t i = 0; i < n; ++i) lengths[i] = static_cast<uint8_t>(WorkEntries[i].len);
}

void CodeLengthBuilder::AssignCodes(const uint8_t* lengths, uint32_t n, uint32_t& count) {
  uint32_t perLength[32] = {};
  uint32_t nextCode[16];
  std::memset(WorkEntries, 0, sizeof(WorkEntries));

  for (uint32_t i = 0; i < n; ++i) {
    WorkEntries[i].symbol = i;
    WorkEntries[i].len = lengths[i];
    if (lengths[i] != 0) ++perLength[lengths[i]];
  }

  uint32_t code = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    code = (code + perLength[len - 1]) << 1;
    nextCode[len] = code;
  }

  count = 1;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = WorkEntries[i].len;
    if (len == 0) continue;
    // Masked so that lengths which overfill the code cannot index past the table.
    const uint32_t v = nextCode[len]++ & 0x7FFFu;
    WorkEntries[i].code = BitReverse[v] >> (15 - len);
    count = i + 1;
  }
}
