/*
 * Answers C-FIND, C-MOVE and C-GET requests from an ArchiveIndex and the files it names.
 * ParseIdentifier turns an identifier into a level, index keys and a list of what was asked for;
 * queries and retrieves both start there, with stricter checks for queries. ArchiveQuery parses in
 * AcceptQuery and builds answers in SearchMatches from that kept result, so the two must run in
 * that order. ArchiveMove and ArchiveGet leave the work to FoundFiles, whose Search fills the map
 * that Fetch, SyntaxesFor and Sendable then read.
 */
#include "archive/ArchiveProviders.h"

#include <memory>

#include "core/ElementOps.h"
#include "core/VR.h"
#include "core/WellKnown.h"
#include "dimse/SOPClasses.h"
#include "files/FileCodec.h"

namespace {

constexpr uint16_t kCharacterSetGroup = 0x0008, kCharacterSetElement = 0x0005;
const uint16_t kUIVR = VRCodeOf('U', 'I');
const uint16_t kCSVR = VRCodeOf('C', 'S');
const uint16_t kSQVR = VRCodeOf('S', 'Q');

// Length bounds the copy, since the data need not end in a NUL. The text is cut at the first NUL
// and then loses its trailing spaces, so "CT " and a NUL-padded UID compare equal to their bare
// forms. A sequence, or an element without data, gives an empty string.
std::string ValueOf(const VR* v) {
  std::string text;
  if (v->Data && !v->SequenceItems) text.assign(static_cast<const char*>(v->Data), v->Length);
  size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The elements of an object in tag order (the object keeps them): popped out and pushed
// back, the only walk the object offers.
template <typename Visit>
void EachElement(DICOMObject* object, Visit visit) {
  // Elements wait in a second object during the walk, because one pushed straight back would be
  // popped again. One that Push refuses is deleted, as nothing else owns it.
  DICOMObject held;
  while (VR* v = object->Pop()) {
    // Group lengths (element 0) are neither visited nor kept, so a walk drops them from the
    // object; group 0002 elements are kept but not visited. The visit has to come before the
    // delete.
    if (v->Element != 0 && v->Group != kMetaGroup) visit(v);
    if (v->Element == 0 || !held.Push(v)) delete v;
  }
  while (VR* v = held.Pop())
    if (v->Element == 0 || !object->Push(v)) delete v;
}

// The syntaxes an uncompressed instance may be converted between, in order of preference.
const char* const kUncompressedSyntaxes[] = {kExplicitLittleEndianUID, kImplicitLittleEndianUID, kExplicitBigEndianUID};

bool IsUncompressed(const std::string& syntax) {
  for (const char* u : kUncompressedSyntaxes)
    if (syntax == u) return true;
  return false;
}

// The syntax a record names; a file without one was read as implicit VR little endian.
std::string StoredSyntaxOf(const StoredInstance& s) {
  // SyntaxesFor and Sendable both ask here, so a file without a recorded syntax is proposed and
  // judged under the same one.
  return s.TransferSyntax.empty() ? std::string(kImplicitLittleEndianUID) : s.TransferSyntax;
}

// The top level of a model: the patient in Patient Root, the study in Study Root.
ArchiveLevel TopOf(QueryModel model) {
  return model == QueryModel::kPatientRoot ? ArchiveLevel::kPatient : ArchiveLevel::kStudy;
}

// Adds an element holding `text` (an empty one when `text` is).
void Put(DICOMDataObject* answer, uint16_t group, uint16_t element, uint16_t vrCode, const std::string& text) {
  // A key without a value still has to appear in the answer, so it goes in as a zero-length
  // element with its VR code set. The answer owns it once Push succeeds.
  if (text.empty()) {
    VR* empty = new VR(group, element, 0, false);
    empty->VRCode = vrCode;
    if (!answer->Push(empty)) delete empty;
    return;
  }
  answer->SetText(group, element, text.c_str(), vrCode, vrCode != kUIVR);
}

}  // namespace

uint16_t ParseIdentifier(DICOMDataObject* identifier, QueryModel model, bool hierarchical, ParsedIdentifier& parsed) {
  parsed = ParsedIdentifier();
  bool levelGiven = false;
  bool oneItemEach = true;
  EachElement(identifier, [&](VR* v) {
    std::string value = ValueOf(v);
    if (Tag::kQueryRetrieveLevel.Is(v->Group, v->Element)) {
      // An unknown level text leaves levelGiven false and is refused below just like a missing
      // level.
      levelGiven = QueryLevelOf(value, parsed.Level);
      return;
    }
    // Recorded whether or not the index keeps the element, so that SearchMatches can answer the
    // unknown ones empty.
    parsed.Elements.push_back({v->Group, v->Element, v->VRCode, value});
    int sequence = SequenceKeyOf(v->Group, v->Element);
    if (sequence >= 0) {
      uint32_t items = v->SequenceItems ? v->SequenceItems->Count() : 0;
      // Noted here and refused later, because only hierarchical parsing objects to several items.
      oneItemEach = oneItemEach && items <= 1;
      SequenceMatch match{static_cast<size_t>(sequence), {}};
      std::vector<ParsedIdentifier::Asked> asked;
      if (items == 1 && (*v->SequenceItems)[0]) {
        EachElement((*v->SequenceItems)[0], [&](VR* e) {
          std::string itemValue = ValueOf(e);
          asked.push_back({e->Group, e->Element, e->VRCode, itemValue});
          int key = ItemKeyOf(kSequenceKeys[sequence], e->Group, e->Element);
          if (key >= 0) match.Keys.push_back({static_cast<size_t>(key), itemValue});
        });
      } else if (items == 0) {
        // No item: universal, and every item comes back with every key kept of it.
        const SequenceKey& kept = kSequenceKeys[sequence];
        for (size_t k = 0; k < kept.KeyCount; ++k)
          asked.push_back({kept.Keys[k].Group, kept.Keys[k].Element, kept.Keys[k].VRCode, std::string()});
      }
      // Pushed in pairs: ItemElements[n] belongs to Sequences[n], and SearchMatches walks both
      // with one index.
      parsed.Sequences.push_back(std::move(match));
      parsed.ItemElements.push_back(std::move(asked));
      return;
    }
    int column = KeyColumnOf(v->Group, v->Element);
    if (column >= 0) parsed.Keys.push_back({static_cast<size_t>(column), value});
  });
  // Levels compare by their order in ArchiveLevel: the top of Study Root is the study, so PATIENT
  // is lower and refused.
  if (!levelGiven || parsed.Level < TopOf(model)) return QueryRetrieveStatus::kIdentifierDoesNotMatch;
  if (!hierarchical) return 0;
  if (!oneItemEach) return QueryRetrieveStatus::kIdentifierDoesNotMatch;
  // An IMAGE query in Patient Root needs single values for the patient ID and the Study and Series
  // Instance UIDs; a SERIES query in Study Root needs only the Study Instance UID. The queried
  // level's own key may be empty, a list or a wildcard.
  for (size_t l = static_cast<size_t>(TopOf(model)); l < static_cast<size_t>(parsed.Level); ++l) {
    size_t unique = UniqueKeyOf(static_cast<ArchiveLevel>(l));
    bool single = false;
    for (const QueryKey& k : parsed.Keys) single = single || (k.Column == unique && IsSingleValue(k.Value));
    if (!single) return QueryRetrieveStatus::kIdentifierDoesNotMatch;
  }
  // A value that cannot match as its kind says (a malformed range) refuses the query.
  std::string condition;
  // Both outputs are thrown away: the conditions are built only to learn whether the values are
  // well formed, before the index is asked.
  std::vector<std::string> parameters;
  for (const QueryKey& k : parsed.Keys)
    if (!MatchCondition(k, condition, parameters)) return QueryRetrieveStatus::kIdentifierDoesNotMatch;
  for (const SequenceMatch& m : parsed.Sequences)
    for (const QueryKey& k : m.Keys)
      if (!ItemMatchCondition(kSequenceKeys[m.Sequence].Keys[k.Column], "v", k.Value, condition, parameters))
        return QueryRetrieveStatus::kIdentifierDoesNotMatch;
  return 0;
}

// ---- C-FIND ----

int ArchiveQuery::FillSOPClassUID(UID& uid) {
  return Model == QueryModel::kPatientRoot ? FillPatientRootFindUID(uid) : FillStudyRootFindUID(uid);
}

int ArchiveQuery::AcceptQuery(PDU_Service*, DICOMCommandObject*, DICOMDataObject* identifier) {
  uint16_t status = ParseIdentifier(identifier, Model, true, Parsed);
  if (status == 0) return 1;
  // The base class's field carries the reason for the refusal, since the return value only says
  // yes or no.
  RefusedStatus = status;
  return 0;
}

int ArchiveQuery::SearchMatches(DICOMDataObject*, Array<DICOMDataObject*>& matches) {
  const size_t unique = UniqueKeyOf(Parsed.Level);
  // The columns to read: those asked for at this level or above, and the unique key.
  std::vector<size_t> wanted{unique};
  // The unique key already stands first and is skipped here, so its value is in row[0] whether or
  // not it was asked for.
  for (const ParsedIdentifier::Asked& a : Parsed.Elements) {
    int column = KeyColumnOf(a.Group, a.Element);
    if (column >= 0 && kKeyColumns[column].Level <= Parsed.Level && static_cast<size_t>(column) != unique)
      wanted.push_back(static_cast<size_t>(column));
  }
  // The computed keys asked for, of this level or above.
  std::vector<size_t> derived;
  for (const ParsedIdentifier::Asked& a : Parsed.Elements) {
    int d = DerivedKeyOf(a.Group, a.Element);
    if (d >= 0 && kDerivedKeys[d].Level <= Parsed.Level) derived.push_back(static_cast<size_t>(d));
  }
  // A row holds the wanted values, then the derived ones. A STUDY query for study date and
  // modalities has wanted {4, 5} and derived {5}, so the modalities are at row[2 + 0].
  std::vector<std::vector<std::string>> rows;
  if (!Index.Find(Parsed.Level, Parsed.Keys, Parsed.Sequences, wanted, derived, rows)) return 0;
  for (const std::vector<std::string>& row : rows) {
    DICOMDataObject* answer = new DICOMDataObject;
    answer->SetText(Tag::kQueryRetrieveLevel.Group, Tag::kQueryRetrieveLevel.Element, QueryLevelText(Parsed.Level),
                    kCSVR, 1);
    const KeyColumn& u = kKeyColumns[unique];
    Put(answer, u.Group, u.Element, u.VRCode, row[0]);
    // If the index fails here, the answer being built is freed; those already added stay in
    // matches.
    for (size_t n = 0; n < Parsed.Sequences.size(); ++n)
      if (!PutItems(answer, Parsed.Sequences[n], Parsed.ItemElements[n], row[0])) {
        delete answer;
        return 0;
      }
    for (const ParsedIdentifier::Asked& a : Parsed.Elements) {
      int column = KeyColumnOf(a.Group, a.Element);
      // An unknown tag gives column -1, which casts to the largest size_t and equals no position.
      // The unique key and the sequences are already in the answer.
      if (static_cast<size_t>(column) == unique || SequenceKeyOf(a.Group, a.Element) >= 0) continue;
      // The character set is no index column, so without this branch it would come back empty; the
      // query's own value is returned.
      if (a.Group == kCharacterSetGroup && a.Element == kCharacterSetElement) {
        Put(answer, a.Group, a.Element, kCSVR, a.Value);
        continue;
      }
      std::string value;
      int d = DerivedKeyOf(a.Group, a.Element);
      if (d >= 0 && kDerivedKeys[d].Level <= Parsed.Level) {
        for (size_t n = 0; n < derived.size(); ++n)
          if (derived[n] == static_cast<size_t>(d)) value = row[wanted.size() + n];
        Put(answer, a.Group, a.Element, kDerivedKeys[d].VRCode, value);
      } else if (column >= 0 && kKeyColumns[column].Level <= Parsed.Level) {
        for (size_t w = 1; w < wanted.size(); ++w)
          if (wanted[w] == static_cast<size_t>(column)) value = row[w];
        Put(answer, a.Group, a.Element, kKeyColumns[column].VRCode, value);
      } else {
        // Not kept, or below the level: asked for, answered empty.
        Put(answer, a.Group, a.Element, a.VRCode, std::string());
      }
    }
    matches.Add(answer);
  }
  return 1;
}

bool ArchiveQuery::PutItems(DICOMDataObject* answer, const SequenceMatch& match,
                            const std::vector<ParsedIdentifier::Asked>& asked, const std::string& unique) {
  const SequenceKey& sequence = kSequenceKeys[match.Sequence];
  std::vector<InstanceRecord::Item> items;
  // A sequence kept below the queried level is not looked up and comes back without items.
  if (sequence.Level <= Parsed.Level && !Index.Items(Parsed.Level, unique, match, items)) return false;
  VR* element = new VR(sequence.Group, sequence.Element, 0, false);
  element->VRCode = kSQVR;
  // The element goes in before its items, which are pushed through the answer. A refused element
  // is left out of the answer and does not count as an index failure.
  if (!answer->Push(element)) {
    delete element;
    return true;
  }
  for (const InstanceRecord::Item& item : items) {
    DICOMDataObject* answered = new DICOMDataObject;
    for (const ParsedIdentifier::Asked& a : asked) {
      int key = ItemKeyOf(sequence, a.Group, a.Element);
      if (key >= 0)
        Put(answered, a.Group, a.Element, sequence.Keys[key].VRCode, item[static_cast<size_t>(key)]);
      else
        Put(answered, a.Group, a.Element, a.VRCode, std::string());
    }
    if (!answer->PushSequenceItem(answered)) delete answered;
  }
  return true;
}

// ---- C-MOVE and C-GET ----

bool FoundFiles::Search(DICOMDataObject* identifier, QueryModel model, Array<DICOMDataObject*>& matches) {
  ParsedIdentifier parsed;
  // A retrieve need not give the unique keys of the levels above its own, hence false.
  if (ParseIdentifier(identifier, model, false, parsed) != 0) return false;
  std::vector<StoredInstance> found;
  if (!Index.Instances(parsed.Level, parsed.Keys, found)) return false;
  Found.clear();
  for (const StoredInstance& s : found) {
    DICOMDataObject* match = new DICOMDataObject;
    match->SetText(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element, s.SOPClass.c_str(), kUIVR, 0);
    match->SetText(Tag::kSOPInstanceUID.Group, Tag::kSOPInstanceUID.Element, s.SOPInstance.c_str(), kUIVR, 0);
    matches.Add(match);
    // A match carries only the two UIDs, so the path and syntax are kept here for the later calls,
    // which find them by SOP Instance UID.
    Found[s.SOPInstance] = s;
  }
  return true;
}

bool FoundFiles::Fetch(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) {
  VR* uid = match->GetVR(Tag::kSOPInstanceUID.Group, Tag::kSOPInstanceUID.Element);
  if (!uid) return false;
  auto found = Found.find(ValueOf(uid));
  if (found == Found.end()) return false;
  FileCodec codec;
  std::unique_ptr<DICOMDataObject> loaded(codec.LoadFromFile((Folder + "/" + found->second.Path).c_str()));
  if (!loaded) return false;
  // The file's meta information is no part of what is sent.
  for (uint16_t element = 0; element <= 0x0102; ++element) {
    // A file need not hold each of these elements, so each is looked up before it is deleted.
    VR* meta = loaded->GetVR(kMetaGroup, element);
    if (meta) loaded->DeleteVR(meta);
  }
  // Storage is one member shared by all fetches: the next Fetch changes the class of a handler
  // already given out, so that handler must be used first.
  Storage.SetSOPClassUID(UID(found->second.SOPClass.c_str()));
  // The caller owns the object from here. Every failure returns earlier, leaving both outputs
  // untouched.
  object = loaded.release();
  handler = &Storage;
  return true;
}

void FoundFiles::SyntaxesFor(const UID& sopClass, std::vector<UID>& syntaxes) const {
  std::vector<std::string> texts;
  auto add = [&](const std::string& text) {
    // A list searched in order, not a set, keeps the order of preference while dropping repeats.
    for (const std::string& t : texts)
      if (t == text) return;
    texts.push_back(text);
  };
  for (const auto& found : Found)
    if (found.second.SOPClass == sopClass.Chars()) add(StoredSyntaxOf(found.second));
  for (const char* u : kUncompressedSyntaxes) add(u);
  for (const std::string& t : texts) syntaxes.push_back(UID(t.c_str()));
}

bool FoundFiles::Sendable(DICOMDataObject* match, const UID& syntax) const {
  VR* uid = match->GetVR(Tag::kSOPInstanceUID.Group, Tag::kSOPInstanceUID.Element);
  if (!uid) return false;
  auto found = Found.find(ValueOf(uid));
  if (found == Found.end()) return false;
  std::string stored = StoredSyntaxOf(found->second);
  std::string wanted = syntax.Chars();
  // An instance stored in explicit VR little endian may go as implicit; one stored in JPEG goes
  // only in that same JPEG syntax.
  return stored == wanted || (IsUncompressed(stored) && IsUncompressed(wanted));
}

int ArchiveMove::FillSOPClassUID(UID& uid) {
  return Model == QueryModel::kPatientRoot ? FillPatientRootMoveUID(uid) : FillStudyRootMoveUID(uid);
}

int ArchiveMove::ResolveDestination(const char* destination, std::string& callingTitle, std::string& host,
                                    std::string& port) {
  // The outputs are written only when the title is found; otherwise they keep what the caller had
  // in them.
  const MoveDestination* d = FindMoveDestination(Destinations, destination);
  if (!d) return 0;
  callingTitle = OwnTitle;
  host = d->Host;
  port = d->Port;
  return 1;
}

int ArchiveGet::FillSOPClassUID(UID& uid) {
  return Model == QueryModel::kPatientRoot ? FillPatientRootGetUID(uid) : FillStudyRootGetUID(uid);
}
