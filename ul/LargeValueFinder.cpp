#include "ul/LargeValueFinder.h"

#include "core/ByteOrder.h"
#include "core/WellKnown.h"
#include "encoding/Buffer.h"
#include "encoding/DataSetCodec.h"
#include "encoding/TransferSyntaxTable.h"

namespace {

// Headers: tag and 32-bit length (implicit VR, and the command group in explicit VR);
// tag, VR and 16-bit length; tag, VR, two reserved bytes and 32-bit length.
constexpr uint32_t kShortHeader = 8;
constexpr uint32_t kLongHeader = 12;
// In explicit VR the VR letters come first.
constexpr uint32_t kTagAndVR = 6;

}  // namespace

void LargeValueFinder::Start(int code) {
  Explicit = code == kExplicitLittleEndian;
  if (code == kImplicitLittleEndian || Explicit)
    ExpectHeader();
  else
    Stop();
}

void LargeValueFinder::Stop() {
  Stopped = true;
  State = Next::kPlain;
  Left = 0xFFFFFFFFu;
}

void LargeValueFinder::ExpectHeader() {
  Stopped = false;
  State = Next::kHeader;
  Have = 0;
  Need = Explicit ? kTagAndVR : kShortHeader;
  Left = Need;
}

void LargeValueFinder::Passed(uint32_t n) {
  if (Stopped || State == Next::kHeader) return;
  Left -= n < Left ? n : Left;
  if (Left == 0) ExpectHeader();
}

void LargeValueFinder::Saw(const unsigned char* bytes, uint32_t n) {
  if (State != Next::kHeader) return;
  for (uint32_t i = 0; i < n && Have < Need; ++i) Header[Have++] = bytes[i];
  Left = Need - Have;
  if (Left != 0) return;
  const uint16_t group = LoadLE16(Header);
  // Items and delimiters at the top, and whatever follows them, are not followed.
  if (group == kItemGroup) return Stop();
  if (Explicit && Need == kTagAndVR) {
    // The command group is in implicit VR in every stream; the VR tells the others' form.
    // The VR code has the first letter in its high byte.
    const uint16_t vr = LoadBE16(Header + 4);
    Need = group == 0x0000 || !ExplicitLongForm(vr) ? kShortHeader : kLongHeader;
    Left = Need - Have;
    return;
  }
  HeaderDone();
}

void LargeValueFinder::HeaderDone() {
  const uint16_t group = LoadLE16(Header);
  uint32_t length = 0;
  if (!Explicit || group == 0x0000)
    length = LoadLE32(Header + 4);
  else if (Need == kLongHeader)
    length = LoadLE32(Header + 8);
  else
    length = LoadLE16(Header + 6);
  // An undefined length opens a sequence or encapsulated pixel data.
  if (length == kUndefinedLength) return Stop();
  // The readers take every defined length rounded up to even, sequences of known length
  // included.
  const uint64_t value = uint64_t{length} + (length & 1);
  if (value == 0) return ExpectHeader();
  State = value >= kLargeValueBytes && value <= kMaxValue ? Next::kValue : Next::kPlain;
  Left = static_cast<uint32_t>(value);
}
