#pragma once
// The user information item (0x50) and its sub-items: maximum length (0x51),
// implementation class UID (0x52), implementation version name (0x55) and SCP/SCU role
// selection (0x54). A received role selection is kept in SCPSCURole (the last one) and,
// with every other received, in ReceivedRoles; the ones of Roles are written, one
// sub-item each.

#include <cstdint>
#include <vector>

#include "core/UID.h"
#include "ul/UIDItems.h"

class MaximumLength : public ItemHeader {
 public:
  static constexpr uint8_t kItemType = 0x51;
  MaximumLength() : ItemHeader(kItemType) { Length = 4; }

  // Length is always 4; returns 8.
  uint32_t Size();
  int Write(Buffer& stream);
  // Reads reserved byte, length (not used) and the 32-bit value: always 8 bytes from the
  // type byte. 0 when a read failed or the 8 bytes do not fit in `room`.
  int Read(Buffer& stream, uint32_t room = kUnboundedItem);

  // Largest PDU length (bytes after the 6-byte PDU header) the sender accepts; 0: no limit.
  uint32_t MaximumLengthReceived = 0;
};

class RoleSelection : public ItemHeader {
 public:
  static constexpr uint8_t kItemType = 0x54;
  RoleSelection() : ItemHeader(kItemType) {}

  // Length = 4 + UID length; returns the item's size on the wire.
  uint32_t Size();
  int Write(Buffer& stream);
  // Reads reserved byte, item length (replaced by UID length + 4), UID length, the UID
  // (first 64 characters kept, the rest discarded), SCU and SCP role bytes. 0 when a read
  // failed or the sub-item does not fit in `room`.
  int Read(Buffer& stream, uint32_t room = kUnboundedItem);

  UID SOPClassUID;
  uint8_t SCURole = 0;
  uint8_t SCPRole = 0;
};

// Results of UserInformation::Read.
enum UserInformationReadResult {
  // Bytes missing, or a sub-item running past the item or `room`: the PDU is unreadable.
  kUserInformationMalformed = -1,
  // An unknown sub-item: the rest of the item was read and discarded. Not a PDU failure.
  kUserInformationUnknownSubItem = 0,
  kUserInformationRead = 1,
};

class UserInformation : public ItemHeader {
 public:
  static constexpr uint8_t kItemType = 0x50;
  UserInformation() : ItemHeader(kItemType) {}

  // Length = 8 + (4 + class UID length) + the role selections + (4 + version name
  // length), whatever was received; returns the item's size on the wire.
  uint32_t Size();
  // Writes maximum length, implementation class UID, the role selections of Roles and
  // version name, in that order.
  int Write(Buffer& stream);
  // Reads the rest of the item after its type byte; a later sub-item of a kind replaces
  // an earlier one. One of UserInformationReadResult.
  int Read(Buffer& stream, uint32_t room = kUnboundedItem);

  MaximumLength MaxLength;
  ImplementationClass ImpClass;
  ImplementationVersion ImpVersion;
  RoleSelection SCPSCURole;
  // Every role selection read, in order (filled anew by each Read; never written).
  std::vector<RoleSelection> ReceivedRoles;
  // Written, never filled by Read: what a requestor proposes, or an acceptor answers.
  std::vector<RoleSelection> Roles;
};
