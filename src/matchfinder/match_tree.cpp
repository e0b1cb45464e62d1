#include "matchfinder/match_tree.h"

#include <new>

#include "core/failure.h"
#include "matchfinder/byte_compare.h"

namespace {
inline uint32_t Slot(uint32_t position) { return position & 65535u; }
}  // namespace

void MatchTree::Begin(const uint8_t* fileBytes, const FileInfoRecord* fileInfo, uint32_t fileSize,
                      uint32_t fileWindow, uint32_t firstPosition) {
  if (!links) {
    links.reset(new (std::nothrow) uint32_t[size_t{2} * kSlots]);
    if (!links) throw MemoryShortage{"Could not allocate match tree"};
  }
  bytes = fileBytes;
  info = fileInfo;
  size = fileSize;
  window = fileWindow;
  first = firstPosition;
}

TreeMatch MatchTree::Insert(uint32_t i, TreeMatch* visited, uint32_t* count, uint32_t room) {
  TreeMatch best{0, kNoPosition};
  if (count != nullptr) *count = 0;
  if (i + 2 >= size) return best;  // no three bytes: no chain ever leads here
  const uint32_t cap = size - i < kMaxMatch ? size - i : kMaxMatch;
  uint32_t* const tree = links.get();
  // Where the next node smaller, and larger, than position i is hung, and
  // how far every node on that side is known to agree with it.
  uint32_t* smallerLink = &tree[2 * Slot(i)];
  uint32_t* largerLink = &tree[2 * Slot(i) + 1];
  uint32_t smallerAgreed = 3;
  uint32_t largerAgreed = 3;
  uint32_t node = info[i].chain;
  for (;;) {
    if (node == kNoPosition || node < first || i - node > window) {
      *smallerLink = kNoPosition;
      *largerLink = kNoPosition;
      return best;
    }
    const uint32_t known = smallerAgreed < largerAgreed ? smallerAgreed : largerAgreed;
    const uint32_t agreed = ExtendMatch(bytes + i, bytes + node, known, cap);
    // The path descends to older positions, so the first to reach a length is the nearest.
    if (visited != nullptr && *count < room) visited[(*count)++] = {agreed, node};
    if (agreed > best.length) best = {agreed, node};
    uint32_t* const nodeLinks = &tree[2 * Slot(node)];
    if (agreed == cap) {
      *smallerLink = nodeLinks[0];
      *largerLink = nodeLinks[1];
      return best;
    }
    if (bytes[node + agreed] < bytes[i + agreed]) {
      *smallerLink = node;
      smallerLink = &nodeLinks[1];
      smallerAgreed = agreed;
      node = nodeLinks[1];
    } else {
      *largerLink = node;
      largerLink = &nodeLinks[0];
      largerAgreed = agreed;
      node = nodeLinks[0];
    }
  }
}
