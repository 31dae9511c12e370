#pragma once
// Presentation context items: a proposed context (0x20) with its abstract syntax and the
// transfer syntaxes offered for it, and an answered context (0x21) with the result and
// the one transfer syntax chosen.

#include <cstdint>

#include "core/Array.h"
#include "ul/UIDItems.h"

// At most this many transfer syntaxes are read for one proposed context.
const uint32_t kMaxTransferSyntaxes = 64;

// Picks the constructors that draw a new presentation context ID from the unique
// counter. The plain constructors draw nothing, so that lists can make empty values
// without using up identifiers.
struct NewContextID {};

class PresentationContext : public ItemHeader {
 public:
  static constexpr uint8_t kItemType = 0x20;
  // ID 0; draws nothing.
  PresentationContext();
  // A new proposed context: its ID is a NextOddUniqueID8 draw.
  explicit PresentationContext(NewContextID);

  void SetAbstractSyntax(const UID& uid) { AbsSyntax.Set(uid); }
  // Appends a copy to the offered transfer syntaxes; 0 (nothing added) beyond
  // kMaxTransferSyntaxes.
  int AddTransferSyntax(const TransferSyntax& ts);
  int AddTransferSyntax(const UID& uid);

  // Sets Length and the sub-items' lengths; returns the item's size on the wire.
  uint32_t Size();
  int Write(Buffer& stream);
  // Reads the rest of the item after its type byte; the transfer syntaxes read are
  // appended. 0 when a read failed, when a sub-item does not fit in the item or the
  // item in `room`, or when more than kMaxTransferSyntaxes are offered.
  int Read(Buffer& stream, uint32_t room = kUnboundedItem);

  uint8_t PresentationContextID = 0;
  uint8_t Reserved2 = 0;
  uint8_t Reserved3 = 0;
  uint8_t Reserved4 = 0;
  AbstractSyntax AbsSyntax;
  Array<TransferSyntax> TrnSyntax;
};

// Results of an answered context.
enum PresentationContextResult : uint8_t {
  kContextAccepted = 0,
  kContextNoReason = 2,
  kAbstractSyntaxNotSupported = 3,
  kTransferSyntaxesNotSupported = 4,
};

class PresentationContextAccept : public ItemHeader {
 public:
  static constexpr uint8_t kItemType = 0x21;
  // ID 0, result 2; draws nothing.
  PresentationContextAccept();
  // A new answered context: its ID is a NextUniqueID8 draw.
  explicit PresentationContextAccept(NewContextID);

  // Sets Length (8 + transfer syntax length); returns the item's size on the wire.
  uint32_t Size();
  int Write(Buffer& stream);
  // Reads the rest of the item after its type byte. The length on the wire is not used:
  // the item is taken to be its fixed part and one transfer syntax sub-item, and Length
  // is recomputed from them. 0 when a read failed or the item does not fit in `room`.
  int Read(Buffer& stream, uint32_t room = kUnboundedItem);

  uint8_t PresentationContextID = 0;
  uint8_t Reserved2 = 0;
  uint8_t Result = kContextNoReason;
  uint8_t Reserved4 = 0;
  TransferSyntax TrnSyntax;
};
