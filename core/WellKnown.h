#pragma once
// The UIDs, tags and item markers that more than one layer names, each written here once.

#include <cstdint>

// This implementation, as every association request and answer and every file meta
// group it writes names it.
inline constexpr char kImplementationClassUID[] = "1.2.3.4.5.6.7.8.9.2468.7.531.202.7";
inline constexpr char kImplementationVersionName[] = "2.9.03/WIN32";

// The DICOM application context name, the one every association proposes.
inline constexpr char kApplicationContext[] = "1.2.840.10008.3.1.1.1";

// The uncompressed transfer syntaxes.
inline constexpr char kImplicitLittleEndianUID[] = "1.2.840.10008.1.2";
inline constexpr char kExplicitLittleEndianUID[] = "1.2.840.10008.1.2.1";
inline constexpr char kExplicitBigEndianUID[] = "1.2.840.10008.1.2.2";

// A data element tag.
struct TagPair {
  uint16_t Group;
  uint16_t Element;
  // Group in the high half, element in the low: the order tags sort in.
  constexpr uint32_t Key() const { return (static_cast<uint32_t>(Group) << 16) | Element; }
  constexpr bool Is(uint16_t group, uint16_t element) const { return group == Group && element == Element; }
};

// The file meta information group; its elements are never part of a message's data set.
inline constexpr uint16_t kMetaGroup = 0x0002;

namespace Tag {
inline constexpr TagPair kFileMetaInformationVersion{kMetaGroup, 0x0001};
inline constexpr TagPair kMediaStorageSOPClassUID{kMetaGroup, 0x0002};
inline constexpr TagPair kMediaStorageSOPInstanceUID{kMetaGroup, 0x0003};
inline constexpr TagPair kTransferSyntaxUID{kMetaGroup, 0x0010};
inline constexpr TagPair kImplementationClassUID{kMetaGroup, 0x0012};
inline constexpr TagPair kImplementationVersionName{kMetaGroup, 0x0013};
inline constexpr TagPair kSOPClassUID{0x0008, 0x0016};
inline constexpr TagPair kSOPInstanceUID{0x0008, 0x0018};
inline constexpr TagPair kQueryRetrieveLevel{0x0008, 0x0052};
inline constexpr TagPair kPatientName{0x0010, 0x0010};
inline constexpr TagPair kPatientID{0x0010, 0x0020};
inline constexpr TagPair kPixelData{0x7FE0, 0x0010};
}  // namespace Tag

// Items and delimiters: the elements of group FFFE. A sequence or item of undefined
// length ends at its delimiter.
inline constexpr uint16_t kItemGroup = 0xFFFE;
inline constexpr uint16_t kItem = 0xE000;
inline constexpr uint16_t kItemDelimiter = 0xE00D;
inline constexpr uint16_t kSequenceDelimiter = 0xE0DD;
inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
