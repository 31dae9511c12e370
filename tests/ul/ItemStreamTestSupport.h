#pragma once
// Item readers run as the association reader runs them: the type byte read first, then
// the reader with the room the enclosing PDU or item still holds. In the stream the item
// is followed by the next item, or by the stream's end; afterwards a test sees how many
// bytes the reader took, type byte included.

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/ul/WireBufferTestSupport.h"

// What follows the item under test: an item that no reader of the one before may touch,
// long enough that a reader running on past its item would find the bytes it asks for (a
// read that cannot be served whole takes nothing).
const Bytes kNextItem = Join({{0xEE, 0x00, 0x00, 0x3C}, Fill(60, 0xEE)});

enum After { kNextItemFollows, kStreamEnds };

struct ItemRead {
  int result = 0;
  size_t consumed = 0;
};

// Streams `item` (from its type byte) and what comes after it, reads the type byte and
// then calls read(wire).
template <class Read>
ItemRead ReadItem(const Bytes& item, After after, Read read) {
  Bytes stream = after == kStreamEnds ? item : Join({item, kNextItem});
  WireBuffer wire(stream);
  wire.ReadType();
  ItemRead got;
  got.result = read(wire);
  got.consumed = stream.size() - wire.Unread();
  return got;
}

// A reader that took its item has stopped exactly where the next item starts; one that
// refused it has read nothing beyond it.
inline void ExpectStoppedAtItemEnd(const ItemRead& got, bool taken, const Bytes& item) {
  if (taken) {
    EXPECT_EQ(got.consumed, item.size()) << "the reader did not stop at the item's end";
  } else {
    EXPECT_LE(got.consumed, item.size()) << "the reader went on past the item";
  }
}
