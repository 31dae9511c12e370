#pragma once
// Follows the element headers at the top level of a data set while its bytes arrive in
// P-DATA-TF fragments, to tell where a large value begins: the receive then puts that
// value's bytes into memory of their own, which the decoder takes over as the element's
// value instead of copying it (Buffer::TakeInputChunk). It is only a guide: the message
// holds the same bytes in the same order wherever they go, and when the finder meets
// anything it does not follow (a sequence or item of undefined length, an item at the
// top, big-endian data) it stops looking for the rest of the message.

#include <cstdint>

class LargeValueFinder {
 public:
  enum class Next {
    kPlain,   // the next Want() bytes need no look (the rest of a value, or stopped)
    kHeader,  // the finder has to see the next Want() bytes (part of an element header)
    kValue,   // a large value of Want() bytes begins (or goes on) here
  };

  // A new message: a data set in implicit (100) or explicit (101) VR little endian is
  // followed from its first byte; with any other code nothing is.
  void Start(int code);
  // Nothing more of this message is followed.
  void Stop();
  bool Following() const { return !Stopped; }

  Next What() const { return State; }
  // How many bytes the answer of What() covers.
  uint32_t Want() const { return Left; }
  // `n` bytes (at most Want()) of a plain stretch or a value went by.
  void Passed(uint32_t n);
  // The next `n` bytes (at most Want()) of a header.
  void Saw(const unsigned char* bytes, uint32_t n);

  // Largest value given memory of its own before its bytes arrive (its length is only
  // what the peer announced); longer ones are received as any other bytes.
  static constexpr uint32_t kMaxValue = 256u << 20;

 private:
  // After a complete header: what its value is.
  void HeaderDone();
  void ExpectHeader();

  bool Explicit = false;
  bool Stopped = true;
  Next State = Next::kPlain;
  uint32_t Left = 0xFFFFFFFFu;  // all of it, when stopped
  unsigned char Header[12] = {};
  uint32_t Have = 0;  // header bytes seen
  uint32_t Need = 0;  // header bytes needed so far (grows once the VR is known)
};
