#pragma once
// The archive's query and retrieve providers over its index: C-FIND, C-MOVE and C-GET
// in the Patient Root and Study Root information models, at every level they define.
//
// A query's identifier names its level; the unique keys of the levels above it (from
// the model's top) must be single values, else it is refused with 0xA900. The response
// holds the keys asked for (those the index does not keep come back empty), the level's
// unique key and (0008,0052). The counts of related studies, series and instances and a
// study's modalities (kDerivedKeys) are computed from the index when asked for. A
// sequence key of kSequenceKeys with one item (more are refused with 0xA900) matches
// by its item's keys and is answered with the matching items, each holding the keys its
// item asked for.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveIndex.h"
#include "archive/MoveDestinations.h"
#include "core/DICOMObject.h"
#include "dimse/GetProvider.h"
#include "dimse/QueryProvider.h"
#include "dimse/RetrieveProvider.h"
#include "dimse/Storage.h"

enum class QueryModel { kPatientRoot, kStudyRoot };

// An identifier read: its level, the keys the index keeps, and every element asked for.
struct ParsedIdentifier {
  ArchiveLevel Level = ArchiveLevel::kPatient;
  std::vector<QueryKey> Keys;
  struct Asked {
    uint16_t Group, Element, VRCode;
    std::string Value;
  };
  std::vector<Asked> Elements;
  // The sequence keys whose items the index keeps (each with an item, or none: then
  // universal), and for each the elements its item asks for.
  std::vector<SequenceMatch> Sequences;
  std::vector<std::vector<Asked>> ItemElements;
};

// Reads an identifier (which keeps its elements). 0 on success, else the status to
// refuse it with: no level or one the model lacks, a unique key above the level that is
// no single value (only with `hierarchical`, as queries are).
uint16_t ParseIdentifier(DICOMDataObject* identifier, QueryModel model, bool hierarchical, ParsedIdentifier& parsed);

// Files found for a retrieve, by SOP Instance UID, until they are fetched.
class FoundFiles {
 public:
  FoundFiles(ArchiveIndex& index, const std::string& folder) : Index(index), Folder(folder) {}
  // The instances of the identifier as matches (SOP Class and Instance UIDs); false when
  // the identifier or the index fails.
  bool Search(DICOMDataObject* identifier, QueryModel model, Array<DICOMDataObject*>& matches);
  // The file of a match, loaded, and a handler for its class.
  bool Fetch(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler);
  // What to propose for a class: the syntaxes its found instances are stored in, then
  // the uncompressed ones.
  void SyntaxesFor(const UID& sopClass, std::vector<UID>& syntaxes) const;
  // An instance goes in the syntax it is stored in, or in any uncompressed one when it
  // is stored uncompressed (compressed pixel data is never converted).
  bool Sendable(DICOMDataObject* match, const UID& syntax) const;

 private:
  ArchiveIndex& Index;
  std::string Folder;
  std::map<std::string, StoredInstance> Found;
  RunTimeClassStorage Storage;
};

class ArchiveQuery : public QueryProvider {
 public:
  ArchiveQuery(ArchiveIndex& index, QueryModel model) : Index(index), Model(model) {}
  int FillSOPClassUID(UID& uid) override;
  int AcceptQuery(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier) override;
  int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) override;

 private:
  // Adds a sequence key's element to an answer, with the matching items of the entity
  // whose unique key is `unique`, each holding the elements `asked`. False when the
  // index failed.
  bool PutItems(DICOMDataObject* answer, const SequenceMatch& match, const std::vector<ParsedIdentifier::Asked>& asked,
                const std::string& unique);

  ArchiveIndex& Index;
  QueryModel Model;
  ParsedIdentifier Parsed;
};

class ArchiveMove : public RetrieveProvider {
 public:
  ArchiveMove(ArchiveIndex& index, const std::string& folder, QueryModel model, const std::string& ownTitle,
              const std::vector<MoveDestination>& destinations)
      : Files(index, folder), Model(model), OwnTitle(ownTitle), Destinations(destinations) {
    UnknownDestinationStatus = QueryRetrieveStatus::kMoveDestinationUnknown;
    NameMoveOriginator = true;
  }
  int FillSOPClassUID(UID& uid) override;
  int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) override {
    return Files.Search(identifier, Model, matches);
  }
  int FetchInstance(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) override {
    return Files.Fetch(match, object, handler);
  }
  int ResolveDestination(const char* destination, std::string& callingTitle, std::string& host,
                         std::string& port) override;
  void ProposeTransferSyntaxes(const UID& sopClass, std::vector<UID>& syntaxes) override {
    Files.SyntaxesFor(sopClass, syntaxes);
  }
  bool SendableIn(DICOMDataObject* match, const UID& syntax) override { return Files.Sendable(match, syntax); }

 private:
  FoundFiles Files;
  QueryModel Model;
  std::string OwnTitle;
  const std::vector<MoveDestination>& Destinations;
};

class ArchiveGet : public GetProvider {
 public:
  ArchiveGet(ArchiveIndex& index, const std::string& folder, QueryModel model) : Files(index, folder), Model(model) {}
  int FillSOPClassUID(UID& uid) override;
  int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) override {
    return Files.Search(identifier, Model, matches);
  }
  int FetchInstance(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) override {
    return Files.Fetch(match, object, handler);
  }
  bool SendableIn(DICOMDataObject* match, const UID& syntax) override { return Files.Sendable(match, syntax); }

 private:
  FoundFiles Files;
  QueryModel Model;
};
