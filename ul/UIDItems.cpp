/*
 * Turns a 4-byte header and one UID text into wire bytes and back. Writing derives Length from the
 * stored text first, so header and characters agree. Reading checks the announced length against
 * the space left, then passes it to the text reader, which limits what is stored.
 */
#include "ul/UIDItems.h"

#include <cstring>

void ItemHeader::WriteHeader(Buffer& stream) const {
  stream.WriteUInt8(ItemType);   // 0
  stream.WriteUInt8(Reserved1);  // 1
  stream.WriteUInt16(Length);    // 2-3
}

int ItemHeader::ReadHeader(Buffer& stream, uint32_t room) {
  if (room < 4) return 0;
  uint8_t reserved = 0;
  uint16_t length = 0;
  if (!stream.TryReadUInt8(reserved) ||  // 1
      !stream.TryReadUInt16(length))     // 2-3
    return 0;
  Reserved1 = reserved;
  Length = length;
  // Reserved1 and Length are already replaced when this gives 0. A Length of 10 needs a room of
  // 14.
  return 4u + Length <= room;
}

int ReadUIDText(Buffer& stream, uint32_t wireLength, UID& value) {
  // The local buffer keeps value intact when the read or the skip fails.
  char text[64];
  uint32_t kept = wireLength < 64 ? wireLength : 64;
  if (kept != 0 && !stream.ReadBytes(text, kept)) return 0;
  // A UID holds 64 characters; the rest of a longer value has no place to go.
  if (wireLength > kept && !stream.Skip(wireLength - kept)) return 0;
  std::memset(value.Text, 0, sizeof value.Text);
  std::memcpy(value.Text, text, kept);
  value.Length = kept;
  return 1;
}

int UIDItem::Set(const char* text) {
  if (!text) return 0;
  // Assign gives 0 both for the empty text and for a refused one.
  return Value.Assign(text) != 0 || *text == 0;
}

uint32_t UIDItem::Size() {
  Length = static_cast<uint16_t>(Value.Length);
  return 4u + Length;
}

int UIDItem::Write(Buffer& stream) {
  Size();
  WriteHeader(stream);                    // 0-3
  stream.WriteBytes(Value.Text, Length);  // 4..
  return 1;
}

int UIDItem::Read(Buffer& stream, uint32_t room) {
  if (!ReadHeader(stream, room)) return 0;
  return ReadUIDText(stream, Length, Value);  // 4..
}
