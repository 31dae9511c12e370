/*
 * Turns the user information item and its sub-items into bytes and back. Each Write here calls its
 * own Size first, so that Length is current before the header goes out. Reading is driven by
 * UserInformation::Read, which consumes a type byte, picks the sub-item by it and passes on the
 * bytes still left in the item.
 */
#include "ul/UserInformation.h"

uint32_t MaximumLength::Size() {
  Length = 4;
  return 8;
}

int MaximumLength::Write(Buffer& stream) {
  Size();
  WriteHeader(stream);                        // 0-3
  stream.WriteUInt32(MaximumLengthReceived);  // 4-7
  return 1;
}

int MaximumLength::Read(Buffer& stream, uint32_t room) {
  // The type byte is already consumed but still counts in `room`: 1 + the 7 bytes read below.
  if (room < 8) return 0;
  uint32_t value = 0;
  if (!stream.TryReadUInt8(Reserved1) ||  // 1
      !stream.TryReadUInt16(Length) ||    // 2-3, not used
      !stream.TryReadUInt32(value))       // 4-7
    return 0;
  // Set only once every read succeeded, so a truncated sub-item leaves the former value.
  MaximumLengthReceived = value;
  return 1;
}

uint32_t RoleSelection::Size() {
  // The 4 covers the UID length field and the two role bytes: a 17-character UID gives Length 21
  // and 25 bytes in all.
  Length = static_cast<uint16_t>(4 + SOPClassUID.Length);
  return 4u + Length;
}

int RoleSelection::Write(Buffer& stream) {
  Size();
  WriteHeader(stream);                                            // 0-3
  stream.WriteUInt16(static_cast<uint16_t>(SOPClassUID.Length));  // 4-5
  stream.WriteBytes(SOPClassUID.Text, SOPClassUID.Length);        // 6..
  stream.WriteUInt8(SCURole);                                     // 6 + UID length
  stream.WriteUInt8(SCPRole);                                     // 7 + UID length
  return 1;
}

int RoleSelection::Read(Buffer& stream, uint32_t room) {
  if (room < 6 || !ReadHeader(stream, kUnboundedItem)) return 0;
  uint16_t uidLength = 0;
  if (!stream.TryReadUInt16(uidLength) || 8u + uidLength > room) return 0;  // 4-5
  if (!ReadUIDText(stream, uidLength, SOPClassUID)) return 0;               // 6..
  // Taken from the UID length on the wire, not from the text kept, so that the caller's 4 + Length
  // equals the bytes consumed.
  Length = static_cast<uint16_t>(uidLength + 4);
  return stream.TryReadUInt8(SCURole) &&  // 6 + UID length
         stream.TryReadUInt8(SCPRole);    // 7 + UID length
}

uint32_t UserInformation::Size() {
  uint32_t roles = 0;
  for (RoleSelection& role : Roles) roles += role.Size();
  Length = static_cast<uint16_t>(MaxLength.Size() + ImpClass.Size() + roles + ImpVersion.Size());
  return 4u + Length;
}

int UserInformation::Write(Buffer& stream) {
  Size();
  WriteHeader(stream);      // 0-3
  MaxLength.Write(stream);  // 4-11
  ImpClass.Write(stream);   // 12..
  for (RoleSelection& role : Roles) role.Write(stream);
  ImpVersion.Write(stream);
  return 1;
}

int UserInformation::Read(Buffer& stream, uint32_t room) {
  // Only this list is emptied; MaxLength keeps its earlier value when the item carries no such
  // sub-item.
  ReceivedRoles.clear();
  if (!ReadHeader(stream, room)) return kUserInformationMalformed;
  // What the sub-items may still take, each counted from its type byte.
  uint32_t left = Length;
  while (left > 0) {
    uint8_t type = 0;
    if (!stream.TryReadUInt8(type)) return kUserInformationMalformed;
    int ok = 0;
    uint32_t used = 0;
    switch (type) {
      case MaximumLength::kItemType:
        ok = MaxLength.Read(stream, left);
        used = 8;
        break;
      case ImplementationClass::kItemType:
        ok = ImpClass.Read(stream, left);
        used = 4u + ImpClass.Length;
        break;
      case ImplementationVersion::kItemType:
        ok = ImpVersion.Read(stream, left);
        used = 4u + ImpVersion.Length;
        break;
      case RoleSelection::kItemType:
        ok = SCPSCURole.Read(stream, left);
        used = 4u + SCPSCURole.Length;
        // Each takes 8 bytes of the item at least, so the item's length bounds their number.
        if (ok) ReceivedRoles.push_back(SCPSCURole);
        break;
      default:
        // Nothing after an unknown sub-item can be trusted; the item ends here.
        if (left > 1 && !stream.Skip(left - 1)) return kUserInformationMalformed;
        return kUserInformationUnknownSubItem;
    }
    // Checked before `used` counts, since a failed read can leave a stale Length behind it.
    if (!ok) return kUserInformationMalformed;
    left -= used;
  }
  return kUserInformationRead;
}
