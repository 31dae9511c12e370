#pragma once
// The A-ASSOCIATE-RQ (type 1) and A-ASSOCIATE-AC (type 2) PDUs. Both share one layout:
// a 74-byte fixed part with the two AE titles, then the application context item, the
// presentation context items and the user information item. The request lists proposed
// contexts (0x20), the answer answered ones (0x21).
//
// Write builds the whole PDU in the stream's output queue and flushes it once, so that
// it leaves as one send. Read starts after the PDU type byte, which the caller has read.

#include <cstdint>

#include "core/Array.h"
#include "encoding/Buffer.h"
#include "ul/PresentationContext.h"
#include "ul/UIDItems.h"
#include "ul/UserInformation.h"

// How AE titles are padded to 16 bytes: 0 with spaces (the default), otherwise with NUL
// bytes. Process-wide; set before any association starts.
extern int AETitlePadWithNUL;

// An A-ASSOCIATE PDU longer than this (PDU length) is refused before it is read.
const uint32_t kMaxAssociatePDULength = 1024 * 1024;
// Presentation context IDs are odd 8-bit numbers, so no PDU carries more contexts.
const uint32_t kMaxPresentationContexts = 128;
// PDU length of an A-ASSOCIATE PDU without any item.
const uint32_t kAssociateFixedLength = 68;

// Fills a 17-byte title area: 16 pad characters (AETitlePadWithNUL), the first 16
// characters of `text` over their start, and a terminating zero byte.
void SetAETitle(char* title, const char* text);

// The fields and codec shared by request and answer; `Context` is the item type of the
// context list. Use AAssociateRQ and AAssociateAC.
template <class Context>
class AAssociatePDU {
 public:
  explicit AAssociatePDU(uint8_t type);
  virtual ~AAssociatePDU() = default;

  // Pad the 16-byte title (spaces or NUL per AETitlePadWithNUL) and copy at most 16
  // characters of the text over its start.
  void SetCalledAE(const char* text) { SetAETitle(CalledApTitle, text); }
  void SetCallingAE(const char* text) { SetAETitle(CallingApTitle, text); }

  // Sets every length field from the current values; returns the whole PDU's size
  // (PDU length + 6).
  uint32_t Size();
  // Size(), then the PDU in wire order, flushed once. Returns 1; 0 when the send failed.
  int Write(Buffer& stream);
  // Reads the rest of the PDU after its type byte; contexts read are appended. 1 when
  // the items filled exactly the PDU length. 0 when a read failed, the PDU length is
  // below 68 or above kMaxAssociatePDULength (nothing more is read), an item is
  // malformed, more than kMaxPresentationContexts contexts arrive, or an unknown item
  // type appears (the rest of the PDU is then read and discarded).
  int Read(Buffer& stream);

  uint8_t ItemType;
  uint8_t Reserved1 = 0;
  uint32_t Length = 0;
  uint16_t ProtocolVersion = 1;
  uint16_t Reserved2 = 0;
  // 16 characters and a terminator; received titles are kept exactly as they arrived.
  char CalledApTitle[17];
  char CallingApTitle[17];
  unsigned char Reserved3[33] = {};
  ApplicationContext AppContext;
  Array<Context> PresContexts;
  UserInformation UserInfo;
};

extern template class AAssociatePDU<PresentationContext>;
extern template class AAssociatePDU<PresentationContextAccept>;

class AAssociateRQ : public AAssociatePDU<PresentationContext> {
 public:
  static constexpr uint8_t kPDUType = 0x01;
  AAssociateRQ() : AAssociatePDU(kPDUType) {}

  // Appends a copy of the context (with its transfer syntaxes and its ID).
  void AddPresentationContext(const PresentationContext& context) { PresContexts.Add(context); }
};

class AAssociateAC : public AAssociatePDU<PresentationContextAccept> {
 public:
  static constexpr uint8_t kPDUType = 0x02;
  AAssociateAC() : AAssociatePDU(kPDUType) {}

  // Appends a copy of the answered context.
  void AddPresentationContextAccept(const PresentationContextAccept& context) { PresContexts.Add(context); }
  // Empties the list of answered contexts first, then reads as the request does.
  int Read(Buffer& stream);
};
