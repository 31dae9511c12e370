/*
 * Writes and reads the 10-byte PDUs field by field in wire order. The write methods share
 * WriteFixedHeader for bytes 0 to 5, add four bytes of their own and return the result of Flush.
 * The read methods start at byte 1, fill a local object through ReadFixedHeader and the TryRead
 * calls, and assign it to the caller's object only at the end.
 */
#include "ul/FixedPDUs.h"

namespace {

// Bytes 0-5 of every fixed PDU; the length is set to 4 first.
void WriteFixedHeader(Buffer& stream, uint8_t type, uint8_t reserved, uint32_t& length) {
  // The parameter refers to the object's own Length, so writing a PDU that was read earlier
  // replaces the length it arrived with.
  length = kFixedPDULength;
  stream.WriteUInt8(type);      // 0
  stream.WriteUInt8(reserved);  // 1
  stream.WriteUInt32(length);   // 2-5
}

// Bytes 1-5 (the type byte is the caller's); the length is stored, not checked. False
// when they did not all arrive. Readers fill a fresh object and keep it only when all its
// bytes arrived.
bool ReadFixedHeader(Buffer& stream, uint8_t& reserved, uint32_t& length) {
  // The && stops at the first field that is missing, so the operands must stay in wire order.
  return stream.TryReadUInt8(reserved) &&  // 1
         stream.TryReadUInt32(length);     // 2-5
}

}  // namespace

int AAssociateRJ::Write(Buffer& stream) {
  WriteFixedHeader(stream, ItemType, Reserved1, Length);  // 0-5
  stream.WriteUInt8(Reserved2);                           // 6
  stream.WriteUInt8(Result);                              // 7
  stream.WriteUInt8(Source);                              // 8
  stream.WriteUInt8(Reason);                              // 9
  return stream.Flush();
}

int AAssociateRJ::Read(Buffer& stream) {
  // A failed read leaves this object's fields as they were, but the bytes already taken from the
  // stream are not put back.
  AAssociateRJ got;
  if (!ReadFixedHeader(stream, got.Reserved1, got.Length) ||  // 1-5
      !stream.TryReadUInt8(got.Reserved2) ||                  // 6
      !stream.TryReadUInt8(got.Result) ||                     // 7
      !stream.TryReadUInt8(got.Source) ||                     // 8
      !stream.TryReadUInt8(got.Reason))                       // 9
    return 0;
  *this = got;
  return 1;
}

template <uint8_t Type>
int AReleasePDU<Type>::Write(Buffer& stream) {
  WriteFixedHeader(stream, ItemType, Reserved1, Length);  // 0-5
  stream.WriteUInt32(Reserved2);                          // 6-9
  return stream.Flush();
}

template <uint8_t Type>
int AReleasePDU<Type>::Read(Buffer& stream) {
  // The fresh object carries ItemType from its initialiser, so a successful read also sets the
  // type to Type again.
  AReleasePDU got;
  if (!ReadFixedHeader(stream, got.Reserved1, got.Length) ||  // 1-5
      !stream.TryReadUInt32(got.Reserved2))                   // 6-9
    return 0;
  *this = got;
  return 1;
}

// The template bodies are visible only in this source file and the header declares these instances
// extern, so another Type needs its own instantiation here or linking fails.
template class AReleasePDU<0x05>;
template class AReleasePDU<0x06>;

int AAbortRQ::Write(Buffer& stream) {
  WriteFixedHeader(stream, ItemType, Reserved1, Length);  // 0-5
  // Bytes 6 and 7 are both reserved in an abort, whereas a reject has its result in byte 7; source
  // and reason are at 8 and 9 in both.
  stream.WriteUInt8(Reserved2);                           // 6
  stream.WriteUInt8(Reserved3);                           // 7
  stream.WriteUInt8(Source);                              // 8
  stream.WriteUInt8(Reason);                              // 9
  return stream.Flush();
}

int AAbortRQ::Read(Buffer& stream) {
  AAbortRQ got;
  if (!ReadFixedHeader(stream, got.Reserved1, got.Length) ||  // 1-5
      !stream.TryReadUInt8(got.Reserved2) ||                  // 6
      !stream.TryReadUInt8(got.Reserved3) ||                  // 7
      !stream.TryReadUInt8(got.Source) ||                     // 8
      !stream.TryReadUInt8(got.Reason))                       // 9
    return 0;
  *this = got;
  return 1;
}
