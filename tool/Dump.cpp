#include "tool/Dump.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "core/ByteOrder.h"
#include "core/VRTable.h"
#include "files/FileCodec.h"
#include "tool/DumpText.h"
#include "tool/ElementWalk.h"
#include "tool/Modes.h"
#include "tool/Settings.h"

namespace {

// The dump's own texts, kept together so that each can be found and tested.
using Format = DumpText::Format;
constexpr Format kLineKnown("(%4.4x, %4.4x, %02d, %c%c, %s) ");
constexpr Format kLineUnknown("(%4.4x, %4.4x, %02d, Type Unknown) ");
constexpr const char* kNoValue = "(null)";
constexpr Format kText("\"%s\"");
constexpr Format kTag("(%4.4x, %4.4x) ");
constexpr Format kByte("%2.2x ");
constexpr Format kWord("%4.4x ");
constexpr Format kDecimal("%d ");
constexpr Format kLong("%ld ");
constexpr const char* kSequence = "Sequence Item\n";
constexpr Format kUnknown16("(%d|%x)");
constexpr Format kUnknown32("[%d|%x]");
constexpr Format kUnknownByte("%2.2x(%c)");
constexpr const char* kStartOfSequence = "> Start of Sequence\n";
constexpr const char* kEndOfSequence = "> End of Sequence\n";
constexpr Format kObjectHeader("[-------DICOM Object: %s--------]\n");
constexpr const char* kLoadError = "Error loading filename: %s\n";
static_assert(kLineKnown.Complete() && kLineUnknown.Complete() && kText.Complete() && kTag.Complete() &&
                  kByte.Complete() && kWord.Complete() && kDecimal.Complete() && kLong.Complete() &&
                  kUnknown16.Complete() && kUnknown32.Complete() && kUnknownByte.Complete() && kObjectHeader.Complete(),
              "a dump format too long for DumpText::Format");

// Text values show at most this many characters.
constexpr uint32_t kTextShown = 64;
// No rendering shows more of a value than this many bytes: text, or at most 16 bytes of
// an unknown value, 44 of SL, 22 of OW, US and SS, 12 of AT and UL, 11 of OB.
constexpr uint32_t kValueBytesShown = kTextShown;

// Room of the text of one element line printed alone, and of a whole view.
constexpr size_t kLineRoom = 512;
constexpr size_t kViewRoom = size_t{256} * 1024;

// The text up to its first zero byte, of at most kTextShown characters.
void PrintText(DumpText& out, uint32_t n, const unsigned char* p) {
  uint32_t m = n < kTextShown ? n : kTextShown;
  uint32_t k = 0;
  while (k < m && p[k]) ++k;
  out.Print(kText, DumpText::Arg(reinterpret_cast<const char*>(p), k));
}

// Text values show as text, but for those of unlimited length (UC, UR, UT), which show
// none.
bool IsTextVR(uint16_t c) {
  const VRProperties& vr = VRPropertiesOf(c);
  return vr.Text && !vr.LongForm;
}

// A value of a tag the dictionary does not know passes for text when the bytes after
// the first (up to the sixteenth) are zero or printable; the first byte is not looked at.
bool LooksLikeText(uint32_t n, const unsigned char* p) {
  if (n == 0) return false;
  uint32_t m = n < 16 ? n : 16;
  for (uint32_t i = 1; i < m; ++i)
    if (p[i] != 0 && (p[i] < 32 || p[i] > 125)) return false;
  return true;
}

void PrintUnknown(DumpText& out, uint32_t n, const unsigned char* p) {
  if (n == 2) {
    unsigned w = LoadLE16(p);
    out.Print(kUnknown16, w, w);
  } else if (n == 4) {
    uint32_t v = LoadLE32(p);
    out.Print(kUnknown32, static_cast<int32_t>(v), v);
  } else if (LooksLikeText(n, p)) {
    PrintText(out, n, p);
  } else {
    uint32_t m = n < 16 ? n : 16;
    for (uint32_t i = 0; i < m; ++i) {
      // Taken as a signed character: 0x80 shows as ffffff80.
      int c = p[i] < 0x80 ? p[i] : p[i] - 0x100;
      out.Print(kUnknownByte, static_cast<unsigned>(c), c);
    }
  }
}

void PrintValue(DumpText& out, uint32_t length, const void* data, uint16_t vrCode) {
  if (!data) {
    out.Put(kNoValue);
    return;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t n = length;
  if (IsTextVR(vrCode)) {
    PrintText(out, length, p);
    return;
  }
  switch (vrCode) {
    case VRCodeOf('A', 'T'):
      for (uint64_t i = 0; i < 12 && i + 4 <= n; i += 4) out.Print(kTag, LoadLE16(p + i), LoadLE16(p + i + 2));
      break;
    case VRCodeOf('O', 'B'):
      for (uint64_t i = 0; i < 11 && i < n; ++i) out.Print(kByte, p[i]);
      break;
    case VRCodeOf('O', 'W'):
      for (uint64_t i = 0; i < 22 && i + 2 <= n; i += 2) out.Print(kWord, LoadLE16(p + i));
      break;
    case VRCodeOf('U', 'S'):
      for (uint64_t i = 0; i < 22 && i + 2 <= n; i += 2) out.Print(kDecimal, LoadLE16(p + i));
      break;
    case VRCodeOf('S', 'S'):
      for (uint64_t i = 0; i < 22 && i + 2 <= n; i += 2) out.Print(kDecimal, static_cast<int16_t>(LoadLE16(p + i)));
      break;
    case VRCodeOf('U', 'L'):
      for (uint64_t i = 0; i < 12 && i + 4 <= n; i += 4)
        out.Print(kLong, static_cast<long>(static_cast<int32_t>(LoadLE32(p + i))));
      break;
    case VRCodeOf('S', 'L'):
      for (uint64_t i = 0; i < 44 && i + 4 <= n; i += 4)
        out.Print(kLong, static_cast<long>(static_cast<int32_t>(LoadLE32(p + i))));
      break;
    case VRCodeOf('S', 'Q'):
      out.Put(kSequence);
      break;
    case 0:
      PrintUnknown(out, length, p);
      break;
    default:
      // FL, FD, UN, UT, OF and the rest show no value.
      break;
  }
}

void PrintElement(DumpText& out, const VR* v) {
  char description[256];
  uint16_t c = GlobalDictionary.LookupTag(v->Group, v->Element, description, sizeof description);
  // Length goes out through %d: an undefined length shows as -1.
  int length = static_cast<int>(v->Length);
  if (c)
    out.Print(kLineKnown, v->Group, v->Element, length, c >> 8, c & 0xFF, description);
  else
    out.Print(kLineUnknown, v->Group, v->Element, length);
  PrintValue(out, v->Length, v->Data, c);
  out.Put('\n');
}

// DumpTree into `out`; each element popped goes to `popped` (none: it is destroyed).
void PrintTree(DumpText& out, DICOMObject* object, int depth, std::deque<VR*>* popped) {
  while (VR* v = object->Pop()) {
    out.Fill('\t', static_cast<size_t>(depth));
    PrintElement(out, v);
    if (v->SequenceItems) {
      Array<DICOMObject*>& items = *v->SequenceItems;
      for (uint32_t i = 0; i < items.Count(); ++i) {
        out.Put(kStartOfSequence);
        PrintTree(out, items[i], depth + 1, popped);
        out.Put(kEndOfSequence);
      }
    }
    if (popped)
      popped->push_back(v);
    else
      delete v;
  }
}

// The file viewed last, left standing after its view: freeing a tree of many elements
// one by one costs a good part of the view, and the process mostly ends right after it.
// The next view frees it first; the end of the process frees nothing.
struct ViewedFile {
  ViewedFile() {
    Codec.SetDictionary(&GlobalDictionary, 0);
    // A view shows at most the first bytes of a value: of a large one no more is read.
    Codec.ReadLargeValuesInPart(kValueBytesShown);
  }
  void Release() {
    for (VR* v : Elements) delete v;
    Elements.clear();
    delete Object;
    Object = nullptr;
  }

  FileCodec Codec;                    // holds the values read in part
  DICOMDataObject* Object = nullptr;  // emptied by the view
  std::deque<VR*> Elements;           // every element the view popped
};

ViewedFile& LastViewed() {
  // Never destroyed, and so never freed at the end of the process.
  static ViewedFile* viewed = new ViewedFile;
  return *viewed;
}

}  // namespace

int DumpValue(uint32_t length, const void* data, uint16_t vrCode) {
  char room[kLineRoom];
  DumpText out(room, sizeof room, stdout);
  PrintValue(out, length, data, vrCode);
  return 1;
}

int DumpVR(const VR* v) {
  char room[kLineRoom];
  DumpText out(room, sizeof room, stdout);
  PrintElement(out, v);
  return 1;
}

int DumpObject(DICOMObject* object) {
  char room[kLineRoom];
  DumpText out(room, sizeof room, stdout);
  DICOMObject held;
  while (VR* v = object->Pop()) {
    PrintElement(out, v);
    // The made-up group lengths are dropped (and destroyed) by this push.
    held.Push(v);
  }
  object->Reset();
  while (VR* v = held.Pop()) object->Push(v);
  return 1;
}

int DumpTree(DICOMObject* object, int depth) {
  std::unique_ptr<char[]> room(new char[kViewRoom]);
  DumpText out(room.get(), kViewRoom, stdout);
  PrintTree(out, object, depth, nullptr);
  return 1;
}

int ViewFile(const char* name) {
  ViewedFile& viewed = LastViewed();
  viewed.Release();
  // The readable formats show values by their whole length, so they read them whole.
  const bool classic = DataSetFormat == OutputFormat::kClassic;
  FileCodec whole;
  if (!classic) whole.SetDictionary(&GlobalDictionary, 0);
  DICOMDataObject* object = (classic ? viewed.Codec : whole).LoadFromFile(name);
  if (!object) {
    // The reader's reports went to standard output; keep them ahead of the error line.
    fflush(stdout);
    fprintf(stderr, kLoadError, name);
    return 0;
  }
  if (!classic) {
    PrintDataSet(*object, name);
    delete object;
    return 1;
  }
  viewed.Object = object;
  std::unique_ptr<char[]> room(new char[kViewRoom]);
  DumpText out(room.get(), kViewRoom, stdout);
  out.Print(kObjectHeader, name);
  PrintTree(out, object, 0, &viewed.Elements);
  return 1;
}
