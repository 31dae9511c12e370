#include "ul/PresentationContext.h"

#include "core/UniqueID.h"

PresentationContext::PresentationContext() : ItemHeader(kItemType) {}

PresentationContext::PresentationContext(NewContextID) : ItemHeader(kItemType) {
  PresentationContextID = NextOddUniqueID8();
}

int PresentationContext::AddTransferSyntax(const TransferSyntax& ts) {
  // Also keeps the item length of a written context far inside its 16 bits.
  if (TrnSyntax.Count() >= kMaxTransferSyntaxes) return 0;
  uint32_t before = TrnSyntax.Count();
  TrnSyntax.Add(ts);
  return TrnSyntax.Count() > before;
}

int PresentationContext::AddTransferSyntax(const UID& uid) {
  TransferSyntax ts;
  ts.Set(uid);
  return AddTransferSyntax(ts);
}

uint32_t PresentationContext::Size() {
  uint32_t length = 4 + AbsSyntax.Size();
  for (uint32_t i = 0; i < TrnSyntax.Count(); ++i) length += TrnSyntax[i].Size();
  Length = static_cast<uint16_t>(length);
  return 4u + Length;
}

int PresentationContext::Write(Buffer& stream) {
  Size();
  WriteHeader(stream);                       // 0-3
  stream.WriteUInt8(PresentationContextID);  // 4
  stream.WriteUInt8(Reserved2);              // 5
  stream.WriteUInt8(Reserved3);              // 6
  stream.WriteUInt8(Reserved4);              // 7
  AbsSyntax.Write(stream);                   // 8..
  for (uint32_t i = 0; i < TrnSyntax.Count(); ++i) TrnSyntax[i].Write(stream);
  return 1;
}

int PresentationContext::Read(Buffer& stream, uint32_t room) {
  // The fixed part and at least an abstract syntax sub-item header.
  if (!ReadHeader(stream, room) || Length < 8) return 0;
  if (!stream.TryReadUInt8(PresentationContextID) ||  // 4
      !stream.TryReadUInt8(Reserved2) ||              // 5
      !stream.TryReadUInt8(Reserved3) ||              // 6
      !stream.TryReadUInt8(Reserved4))                // 7
    return 0;
  // What the sub-items may still take, each counted from its type byte.
  uint32_t left = Length - 4u;
  uint8_t subType = 0;
  // 8: abstract syntax sub-item, type not checked
  if (!stream.TryReadUInt8(subType) || !AbsSyntax.Read(stream, left)) return 0;
  left -= 4u + AbsSyntax.Length;
  uint32_t offered = 0;
  while (left > 0) {
    if (++offered > kMaxTransferSyntaxes) return 0;
    TransferSyntax ts;
    // Transfer syntax sub-item, type not checked.
    if (!stream.TryReadUInt8(subType) || !ts.Read(stream, left)) return 0;
    left -= 4u + ts.Length;
    TrnSyntax.Add(ts);
  }
  return 1;
}

PresentationContextAccept::PresentationContextAccept() : ItemHeader(kItemType) {}

PresentationContextAccept::PresentationContextAccept(NewContextID) : ItemHeader(kItemType) {
  PresentationContextID = NextUniqueID8();
}

uint32_t PresentationContextAccept::Size() {
  Length = static_cast<uint16_t>(4 + TrnSyntax.Size());
  return 4u + Length;
}

int PresentationContextAccept::Write(Buffer& stream) {
  Size();
  WriteHeader(stream);                       // 0-3
  stream.WriteUInt8(PresentationContextID);  // 4
  stream.WriteUInt8(Reserved2);              // 5
  stream.WriteUInt8(Result);                 // 6
  stream.WriteUInt8(Reserved4);              // 7
  TrnSyntax.Write(stream);                   // 8..
  return 1;
}

int PresentationContextAccept::Read(Buffer& stream, uint32_t room) {
  // The wire length is read but not trusted, so only the fixed part is checked here.
  if (room < 8 || !ReadHeader(stream, kUnboundedItem)) return 0;
  uint8_t subType = 0;
  if (!stream.TryReadUInt8(PresentationContextID) ||  // 4
      !stream.TryReadUInt8(Reserved2) ||              // 5
      !stream.TryReadUInt8(Result) ||                 // 6
      !stream.TryReadUInt8(Reserved4) ||              // 7
      !stream.TryReadUInt8(subType) ||                // 8: transfer syntax sub-item, type not checked
      !TrnSyntax.Read(stream, room - 8))
    return 0;
  Length = static_cast<uint16_t>(4 + 4 + TrnSyntax.Length);
  return 1;
}
