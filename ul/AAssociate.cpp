#include "ul/AAssociate.h"

#include <cstring>

int AETitlePadWithNUL = 0;

void SetAETitle(char* title, const char* text) {
  std::memset(title, AETitlePadWithNUL ? 0 : ' ', 16);
  if (text) {
    size_t n = std::strlen(text);
    std::memcpy(title, text, n < 16 ? n : 16);
  }
  title[16] = 0;
}

template <class Context>
AAssociatePDU<Context>::AAssociatePDU(uint8_t type) : ItemType(type) {
  SetAETitle(CalledApTitle, "");
  SetAETitle(CallingApTitle, "");
}

template <class Context>
uint32_t AAssociatePDU<Context>::Size() {
  uint32_t length = kAssociateFixedLength;
  length += AppContext.Size();
  for (uint32_t i = 0; i < PresContexts.Count(); ++i) length += PresContexts[i].Size();
  length += UserInfo.Size();
  Length = length;
  return Length + 6;
}

template <class Context>
int AAssociatePDU<Context>::Write(Buffer& stream) {
  Size();
  stream.WriteUInt8(ItemType);            // 0
  stream.WriteUInt8(Reserved1);           // 1
  stream.WriteUInt32(Length);             // 2-5
  stream.WriteUInt16(ProtocolVersion);    // 6-7
  stream.WriteUInt16(Reserved2);          // 8-9
  stream.WriteBytes(CalledApTitle, 16);   // 10-25
  stream.WriteBytes(CallingApTitle, 16);  // 26-41
  stream.WriteBytes(Reserved3, 32);       // 42-73
  AppContext.Write(stream);               // 74..
  for (uint32_t i = 0; i < PresContexts.Count(); ++i) PresContexts[i].Write(stream);
  UserInfo.Write(stream);
  // One send for the whole PDU: a PDU written in pieces stalls on Nagle's algorithm and
  // the peer's delayed acknowledgement.
  return stream.Flush();
}

template <class Context>
int AAssociatePDU<Context>::Read(Buffer& stream) {
  uint32_t pduLength = 0;
  if (!stream.TryReadUInt8(Reserved1) ||  // 1
      !stream.TryReadUInt32(pduLength))   // 2-5
    return 0;
  // A negotiation PDU is small; a huge length is refused before anything of it is read.
  if (pduLength < kAssociateFixedLength || pduLength > kMaxAssociatePDULength) return 0;
  Length = pduLength;
  const bool fixedPart = stream.TryReadUInt16(ProtocolVersion) &&  // 6-7
                         stream.TryReadUInt16(Reserved2) &&        // 8-9
                         stream.ReadBytes(CalledApTitle, 16) &&    // 10-25
                         stream.ReadBytes(CallingApTitle, 16) &&   // 26-41
                         stream.ReadBytes(Reserved3, 32);          // 42-73
  CalledApTitle[16] = 0;
  CallingApTitle[16] = 0;
  Reserved3[32] = 0;
  if (!fixedPart) return 0;

  // Bytes of the PDU not yet read, counted from the next item's type byte. Every item
  // reader stays inside it, so this never goes below 0.
  uint32_t remaining = pduLength - kAssociateFixedLength;
  uint32_t contexts = 0;
  while (remaining > 0) {
    uint8_t type = 0;
    if (!stream.TryReadUInt8(type)) return 0;
    if (type == ApplicationContext::kItemType) {
      if (!AppContext.Read(stream, remaining)) return 0;
      remaining -= 4u + AppContext.Length;
    } else if (type == Context::kItemType) {
      if (++contexts > kMaxPresentationContexts) return 0;
      // A new item object, with an ID of its own until the one read replaces it.
      Context context{NewContextID{}};
      if (!context.Read(stream, remaining)) return 0;
      remaining -= 4u + context.Length;
      uint32_t before = PresContexts.Count();
      PresContexts.Add(context);
      if (PresContexts.Count() == before) return 0;
    } else if (type == UserInformation::kItemType) {
      // An unknown sub-item ends the user information early but is no failure of the PDU.
      if (UserInfo.Read(stream, remaining) == kUserInformationMalformed) return 0;
      remaining -= 4u + UserInfo.Length;
    } else {
      // Read the rest of the PDU so that the stream ends at its end, then give up.
      if (remaining > 1) stream.Skip(remaining - 1);
      return 0;
    }
  }
  return 1;
}

template class AAssociatePDU<PresentationContext>;
template class AAssociatePDU<PresentationContextAccept>;

int AAssociateAC::Read(Buffer& stream) {
  PresContexts.Clear();
  return AAssociatePDU::Read(stream);
}
