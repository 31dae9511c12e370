#pragma once
// The common header of every association item and sub-item, and the items whose value
// is one UID text: application context, abstract syntax, transfer syntax,
// implementation class UID and implementation version name.
//
// Readers start after the item's type byte, which the caller has read to choose the
// reader. `room` is what the enclosing PDU or item still holds, counted from that type
// byte: a reader never consumes bytes beyond it, so a malformed item cannot run into
// whatever follows its PDU.

#include <cstdint>

#include "core/UID.h"
#include "encoding/Buffer.h"

// No enclosing limit: the item may be as long as its own length says.
const uint32_t kUnboundedItem = 0xFFFFFFFFu;

class ItemHeader {
 public:
  ItemHeader() = default;
  explicit ItemHeader(uint8_t type) : ItemType(type) {}

  // Writes type, reserved byte and length (4 bytes).
  void WriteHeader(Buffer& stream) const;
  // Reads the reserved byte and the 16-bit length; 0 when they are missing or when the
  // whole item (4 + Length) does not fit in `room`.
  int ReadHeader(Buffer& stream, uint32_t room);

  uint8_t ItemType = 0;
  uint8_t Reserved1 = 0;
  // Bytes after the 4-byte header.
  uint16_t Length = 0;
};

// Header and one UID text.
class UIDItem : public ItemHeader {
 public:
  explicit UIDItem(uint8_t type) : ItemHeader(type) {}
  UIDItem(uint8_t type, const char* text) : ItemHeader(type), Value(text) {}

  // Replaces the text; 0 (text unchanged) for none or more than 64 characters.
  int Set(const char* text);
  void Set(const UID& uid) { Value = uid; }

  // Sets Length to the text's length; returns the item's size on the wire.
  uint32_t Size();
  // Writes header and characters (no padding: odd lengths stay odd).
  int Write(Buffer& stream);
  // Reads the rest of the item after its type byte. Length becomes the length on the
  // wire; the text keeps the first 64 characters of a longer value and the excess is read
  // and discarded, so the stream stays at the item's end. 0 when a read failed or the
  // item does not fit in `room`.
  int Read(Buffer& stream, uint32_t room = kUnboundedItem);

  UID Value;
};

class ApplicationContext : public UIDItem {
 public:
  static constexpr uint8_t kItemType = 0x10;
  ApplicationContext() : UIDItem(kItemType) {}
  explicit ApplicationContext(const char* name) : UIDItem(kItemType, name) {}
};

class AbstractSyntax : public UIDItem {
 public:
  static constexpr uint8_t kItemType = 0x30;
  AbstractSyntax() : UIDItem(kItemType) {}
  explicit AbstractSyntax(const char* uid) : UIDItem(kItemType, uid) {}
};

class TransferSyntax : public UIDItem {
 public:
  static constexpr uint8_t kItemType = 0x40;
  TransferSyntax() : UIDItem(kItemType) {}
  explicit TransferSyntax(const char* uid) : UIDItem(kItemType, uid) {}

  // Set by the engine's acceptance check; never on the wire.
  int32_t Accepted = 0;
};

class ImplementationClass : public UIDItem {
 public:
  static constexpr uint8_t kItemType = 0x52;
  ImplementationClass() : UIDItem(kItemType) {}
  explicit ImplementationClass(const char* uid) : UIDItem(kItemType, uid) {}
};

class ImplementationVersion : public UIDItem {
 public:
  static constexpr uint8_t kItemType = 0x55;
  ImplementationVersion() : UIDItem(kItemType) {}
  explicit ImplementationVersion(const char* name) : UIDItem(kItemType, name) {}
};

// Reads `wireLength` characters into `value`: the first 64 are kept (and terminated),
// the rest is read and discarded. 0 when a read failed; the value is then unchanged.
int ReadUIDText(Buffer& stream, uint32_t wireLength, UID& value);
