// Huffman code lengths by repeated merging of the two lightest nodes, with a
// limit: a tree that comes out too deep is squeezed level by level through
// the counts of codes per length, and the lengths are then handed out again
// in order of weight. Not optimal under the limit, but cheap and fixed: every
// tie rule below decides bytes of the output. Codes are canonical and stored
// bit-reversed, ready to be sent least significant bit first.

#include "huffman/code_lengths.h"

#include <cstring>

#include "huffman/sort.h"
#include "matchfinder/deflate_tables.h"

// Merges the two lightest nodes until one tree is left and gives every used
// symbol its depth as len; returns the deepest.
//
// The order of the nodes decides the tree. It is that of a list kept by
// descending weight, in which a new node goes behind the heavier nodes and
// behind nodes of its weight whose head leaf sits at least as deep inside
// them, and the two at the back are merged: so the next node merged is the
// lightest, among equal weights the one whose head is shallowest, and among
// those the leaf that sorted last or the merged node made last. Leaves come
// already in that order, from the back of the sorted symbols. Merged nodes
// are made no lighter than the one before, so those of the lightest weight
// waiting are the first ones made: they wait in a stack per head depth,
// the latest on top, and the others in the order they were made. Merge t
// makes node kWorkEntries + t, whose head is the second node taken; the
// depths are read off the merge tree at the end.
CodeLengthBuilder::CodeLengthBuilder() {
  for (uint32_t& top : runTop) top = kNoEntry;
}

uint32_t CodeLengthBuilder::MergeNodes(uint32_t used) {
  uint32_t front = 0;  // waiting[front, back): heavier than the run, in the order made
  uint32_t back = 0;
  uint32_t runWeight = 0;
  uint32_t runCount = 0;
  uint32_t depthCount = 0;  // runDepths[0, depthCount): the depths with a stack
  auto pushRun = [&](uint32_t t) {
    const uint32_t depth = mergedHeadDepth[t];
    if (runTop[depth] == kNoEntry) runDepths[depthCount++] = depth;
    runBelow[t] = runTop[depth];
    runTop[depth] = t;
    ++runCount;
  };
  auto takeMerged = [&]() {
    uint32_t shallowest = 0;
    for (uint32_t k = 1; k < depthCount; ++k) {
      if (runDepths[k] < runDepths[shallowest]) shallowest = k;
    }
    const uint32_t depth = runDepths[shallowest];
    const uint32_t t = runTop[depth];
    runTop[depth] = runBelow[t];
    if (runTop[depth] == kNoEntry) runDepths[shallowest] = runDepths[--depthCount];
    if (--runCount == 0 && front < back) {
      runWeight = mergedWeight[waiting[front]];
      while (front < back && mergedWeight[waiting[front]] == runWeight) pushRun(waiting[front++]);
    }
    return t;
  };

  uint32_t nextLeaf = used;  // leaves are taken from sortedOrder[used - 1] down
  struct Node {
    uint32_t id;
    uint32_t weight;
    uint32_t headDepth;
  };
  auto takeLightest = [&]() {
    // A leaf's head is the leaf itself, at depth 0, so of equal weights it goes first.
    if (nextLeaf > 0) {
      const uint32_t leaf = sortedOrder[nextLeaf - 1];
      if (runCount == 0 || WorkEntries[leaf].weight <= runWeight) {
        --nextLeaf;
        return Node{leaf, WorkEntries[leaf].weight, 0};
      }
    }
    const uint32_t t = takeMerged();
    return Node{kWorkEntries + t, mergedWeight[t], mergedHeadDepth[t]};
  };

  uint32_t merges = 0;
  for (uint32_t left = used; left > 1; --left) {
    const Node lighter = takeLightest();
    const Node head = takeLightest();
    mergedFirst[merges] = head.id;
    mergedSecond[merges] = lighter.id;
    mergedWeight[merges] = head.weight + lighter.weight;
    mergedHeadDepth[merges] = head.headDepth + 1;
    if (runCount == 0) runWeight = mergedWeight[merges];
    if (mergedWeight[merges] == runWeight) {
      pushRun(merges);
    } else {
      waiting[back++] = merges;
    }
    ++merges;
  }

  for (uint32_t k = 0; k < depthCount; ++k) runTop[runDepths[k]] = kNoEntry;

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

// Only weight and len of the entries are read before AssignCodes sets them
// all again, so one pass over the symbols prepares them; this runs for
// every range a block search prices.
void CodeLengthBuilder::BuildLengths(const uint32_t* freq, uint32_t n, uint8_t* lengths, uint32_t maxlen) {
  uint32_t used = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t weight = freq[i];
    WorkEntries[i].weight = weight;
    WorkEntries[i].len = 0;
    sortedOrder[i] = i;
    if (weight != 0) {
      ++used;
      last = i;
    }
  }

  if (used == 1) {
    WorkEntries[last].len = 1;
  } else if (used > 1) {
    SortByWeight(WorkEntries, sortedOrder, n);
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
