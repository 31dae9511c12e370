#pragma once
// The four 10-byte PDUs: A-ASSOCIATE-RJ (3), A-RELEASE-RQ (5), A-RELEASE-RP (6) and
// A-ABORT (7). Each is type, reserved byte, PDU length 4 and four bytes of its own.
//
// Write sets the length to 4, writes the 10 bytes and flushes; returns 1, or 0 when the
// send failed. Read starts after the type byte, which the caller has read, and does not
// check the length; it returns 0 when the stream ran out first.

#include <cstdint>

#include "encoding/Buffer.h"

// PDU length of every fixed PDU.
const uint32_t kFixedPDULength = 4;

class AAssociateRJ {
 public:
  static constexpr uint8_t kPDUType = 0x03;
  AAssociateRJ() = default;
  virtual ~AAssociateRJ() = default;

  int Write(Buffer& stream);
  int Read(Buffer& stream);

  uint8_t ItemType = kPDUType;
  uint8_t Reserved1 = 0;
  uint32_t Length = kFixedPDULength;
  uint8_t Reserved2 = 0;
  uint8_t Result = 1;
  uint8_t Source = 3;
  uint8_t Reason = 1;
};

// A-RELEASE-RQ and -RP differ only in their type; the last four bytes are reserved.
template <uint8_t Type>
class AReleasePDU {
 public:
  static constexpr uint8_t kPDUType = Type;
  AReleasePDU() = default;
  virtual ~AReleasePDU() = default;

  int Write(Buffer& stream);
  int Read(Buffer& stream);

  uint8_t ItemType = kPDUType;
  uint8_t Reserved1 = 0;
  uint32_t Length = kFixedPDULength;
  uint32_t Reserved2 = 0;
};

extern template class AReleasePDU<0x05>;
extern template class AReleasePDU<0x06>;

class AReleaseRQ : public AReleasePDU<0x05> {};
class AReleaseRP : public AReleasePDU<0x06> {};

class AAbortRQ {
 public:
  static constexpr uint8_t kPDUType = 0x07;
  AAbortRQ() = default;
  virtual ~AAbortRQ() = default;

  int Write(Buffer& stream);
  int Read(Buffer& stream);

  uint8_t ItemType = kPDUType;
  uint8_t Reserved1 = 0;
  uint32_t Length = kFixedPDULength;
  uint8_t Reserved2 = 0;
  uint8_t Reserved3 = 0;
  uint8_t Source = 3;
  uint8_t Reason = 1;
};
