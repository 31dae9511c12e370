// The send-image client: stores one DICOM file on a peer with C-STORE, proposing
// exactly the file's SOP class; or every DICOM file under a folder on one association.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "dimse/Storage.h"
#include "encoding/TransferSyntaxTable.h"
#include "files/FileCodec.h"
#include "files/RawDataSet.h"
#include "tool/ExitStatus.h"
#include "tool/Modes.h"
#include "tool/Progress.h"
#include "tool/Settings.h"
#include "tool/ToolEngine.h"
#include "ul/PDU_Service.h"
#include "ul/PresentationContext.h"

namespace {

const char kCallingTitle[] = "caller";
const char kCalledTitle[] = "called";

const char kFailedToLoadFormat[] = "failed to load %s\n";
const char kFailedToConnectText[] = "failed to connect\n";
const char kNotAcceptedText[] = "DICOM server does not accept type of sent image\n";
const char kFailedToSendText[] = "failed to send DICOM image\n";
const char kNoPortText[] = "no port given";
const char kConnectFailureFormat[] = "failed to connect to %s port %s: %s\n";

// The folder form's own lines: one per file that did not go as planned, and the summary.
const char kNotSentFormat[] = "not sent %s: %s %s not accepted\n";
const char kClassText[] = "SOP class";
const char kSyntaxText[] = "transfer syntax";
const char kStatusFormat[] = "%s %s: status %04x\n";
const char kWarningText[] = "warning for";
const char kFailureText[] = "failed to send";
const char kLostText[] = "association lost while sending %s\n";
const char kTooManyContextsFormat[] = "more than %u presentation contexts needed; files of the rest are not sent\n";
const char kNoContextText[] = "the peer accepted none of the presentation contexts\n";
const char kSummaryFormat[] = "%u files found, %u sent, %u with warning, %u failed, %u skipped\n";

// The transfer syntaxes whose data sets the engine writes itself from any reading, in
// the order a file that cannot go in its own is converted to: explicit ones keep the
// VRs the file was stored with.
const char* const kUncompressed[] = {kImplicitLittleEndianUID, kExplicitLittleEndianUID, kExplicitBigEndianUID};
const char* const kConversionOrder[] = {kExplicitLittleEndianUID, kExplicitBigEndianUID, kImplicitLittleEndianUID};

bool IsUncompressed(const UID& syntax) {
  for (const char* uncompressed : kUncompressed)
    if (syntax == uncompressed) return true;
  return false;
}

// For a file whose pixel data is encapsulated, the single-file form proposes the file's
// own transfer syntax: that pixel data can travel in no other. Otherwise it proposes
// what every engine does. The folder form proposes its plan (ToolEngine), and sends each
// data set on the context of the transfer syntax chosen for it. The bytes that go out
// feed the progress line.
class SendImageAssociation : public ToolEngine {
 public:
  SendImageAssociation() : ToolEngine(TransportSide::kRemote) {}

  int AddTransferSyntaxes(PresentationContext& context) override {
    if (FileSyntax.CharCount() == 0) return ToolEngine::AddTransferSyntaxes(context);
    return context.AddTransferSyntax(FileSyntax);
  }

  int WriteMedium(const unsigned char* bytes, uint32_t count) override {
    int written = ToolEngine::WriteMedium(bytes, count);
    if (written && Meter) Meter->AddBytes(count);
    return written;
  }

  int WritePieces(iovec* pieces, int count) override {
    int written = ToolEngine::WritePieces(pieces, count);
    if (written && Meter) {
      uint64_t bytes = 0;
      for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
      Meter->AddBytes(bytes);
    }
    return written;
  }

  // Empty: the default proposal.
  UID FileSyntax;
  Progress* Meter = nullptr;
};

// Bytes the connection may hold unsent before a send waits. A receiver slower than the
// sender opens its window a little at a time, and on a local connection whatever waits
// in the queue then goes out in the receiver's time, as part of its reads: a short queue
// keeps that work the sender's. The bytes on the wire are the same.
const int kUnsentLimit = 64 * 1024;

void KeepUnsentShort(SendImageAssociation& association) {
  // Without the option the connection only queues more.
  (void)setsockopt(association.link.Socketfd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
}

// The titles: fixed unless -l or -r named them.
const char* CallingTitle() { return LocalAEGiven ? LocalAE : kCallingTitle; }
const char* CalledTitle() { return RemoteAEGiven ? RemoteAE : kCalledTitle; }

// The transfer syntax a file was read in when it is one of the encapsulated ones;
// empty for uncompressed files and bare data sets.
UID EncapsulatedSyntax(const UID& syntax) { return IsUncompressed(syntax) ? UID() : syntax; }
UID EncapsulatedSyntaxOf(DICOMDataObject& image) {
  return EncapsulatedSyntax(UIDValueOf(image.GetVR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element)));
}

// The transfer syntax a loaded file was stored in; implicit VR little endian for a bare
// data set.
UID StoredSyntaxOf(DICOMDataObject& image) {
  UID syntax = UIDValueOf(image.GetVR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element));
  return syntax.CharCount() == 0 ? UID(kImplicitLittleEndianUID) : syntax;
}

// The data set without its file meta information, which DIMSE does not carry: every
// element but those of group 0002 moves into a new object. `image` ends empty. None
// when memory ran out.
DICOMDataObject* WithoutFileMeta(DICOMDataObject& image) {
  std::unique_ptr<DICOMDataObject> data(new (std::nothrow) DICOMDataObject);
  if (!data) return nullptr;
  // The group lengths the read-out makes up are dropped by Push.
  while (VR* v = image.Pop()) {
    if (v->Group == kMetaGroup || !data->Push(v)) delete v;
  }
  return data.release();
}

// After a failed request: did the peer answer, accepting none of the contexts?
bool AnsweredWithoutContext(SendImageAssociation& association) {
  const Array<PresentationContextAccept>& answered = association.AAssociateAC::PresContexts;
  if (answered.Count() == 0) return false;
  for (uint32_t i = 0; i < answered.Count(); ++i)
    if (answered[i].Result == kContextAccepted) return false;
  return true;
}

// What became of one C-STORE.
struct StoreResult {
  bool Answered = false;  // a C-STORE-RSP came back
  uint16_t Status = 0;
};

// Sends the image and reads the answer: what CStoreRQ::WriteAndConfirm does, keeping
// the status.
StoreResult Store(RunTimeClassStorage& storage, PDU_Service& association, DICOMDataObject* image) {
  StoreResult result;
  if (!storage.Write(&association, image, nullptr, nullptr)) return result;
  DICOMCommandObject response;
  if (!association.ReceiveMessage(&response) || CommandFieldOf(&response) != Command::kCStoreRSP) return result;
  result.Answered = true;
  result.Status = response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
  return result;
}

// Data-set bytes read from the file and sent at a time: about this many, in whole
// fragments.
const uint32_t kRawPieceBytes = 1024 * 1024;

// The pieces of a data set sent as it lies, read from the file ahead of their sending on
// a thread of its own, into two areas that take turns: reading a piece then costs no
// time of the send, which copies the one before into the connection meanwhile. Without
// a thread the pieces are read as they are asked for.
class PieceReader {
 public:
  PieceReader(const RawDataSet& raw, uint32_t piece)
      : Raw(raw), PieceBytes(piece), Count((raw.Length() + piece - 1) / piece) {}
  ~PieceReader() {
    if (!Reader.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stopping = true;
    }
    Changed.notify_all();
    Reader.join();
  }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // False without memory for the areas. A data set of one piece has nothing to read
  // ahead: it is read when asked for, into one area of its size.
  bool Start() {
    const size_t areas = Count > 1 ? kAreas : 1;
    for (size_t i = 0; i < areas; ++i) {
      Areas[i].reset(new (std::nothrow) unsigned char[Size(0)]);
      if (!Areas[i]) return false;
    }
    if (areas == 1) return true;
    try {
      Reader = std::thread([this] { ReadAll(); });
    } catch (const std::system_error&) {
      // The pieces are read in turn instead.
    }
    return true;
  }

  uint64_t Pieces() const { return Count; }
  uint32_t Size(uint64_t k) const {
    const uint64_t left = Raw.Length() - k * PieceBytes;
    return left < PieceBytes ? static_cast<uint32_t>(left) : PieceBytes;
  }

  // Piece k once read (pieces are asked for in order, each once its predecessor was
  // sent); none when the file did not deliver it.
  const unsigned char* Piece(uint64_t k) {
    unsigned char* area = Areas[k % kAreas].get();
    if (!Reader.joinable()) return Raw.Read(k * PieceBytes, area, Size(k)) ? area : nullptr;
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [&] { return Failed || Read > k; });
    return Read > k ? area : nullptr;
  }

  // Piece k has gone out: its area may take the next piece.
  void Sent(uint64_t k) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Done = k + 1;
    }
    Changed.notify_all();
  }

 private:
  static constexpr size_t kAreas = 2;

  void ReadAll() {
    for (uint64_t k = 0; k < Count; ++k) {
      {
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait(lock, [&] { return Stopping || k < Done + kAreas; });
        if (Stopping) return;
      }
      const bool ok = Raw.Read(k * PieceBytes, Areas[k % kAreas].get(), Size(k));
      {
        std::lock_guard<std::mutex> lock(Mutex);
        if (ok)
          Read = k + 1;
        else
          Failed = true;
      }
      Changed.notify_all();
      if (!ok) return;
    }
  }

  const RawDataSet& Raw;
  const uint32_t PieceBytes;
  const uint64_t Count;
  std::unique_ptr<unsigned char[]> Areas[kAreas];
  std::mutex Mutex;
  std::condition_variable Changed;
  uint64_t Read = 0;  // pieces read
  uint64_t Done = 0;  // pieces sent
  bool Failed = false;
  bool Stopping = false;
  std::thread Reader;
};

// Whether the data set of `raw` goes as it lies in `syntax`: only in the file's own
// transfer syntax.
bool GoesAsItLies(const RawDataSet& raw, const UID& syntax) {
  return syntax == raw.TransferSyntax() && TransferSyntaxCode(syntax.Chars()) == raw.SyntaxCode();
}

// Sends the data set of `raw` as it lies on context `id`, read from the file piece by
// piece: every piece but the last a multiple of the fragment size, so that the fragments
// are those of the data set sent whole. False when it could not go out; a file that no
// longer delivers its bytes ends the association (the message cannot be finished).
bool SendRawDataSet(SendImageAssociation& association, const RawDataSet& raw, uint8_t id) {
  const uint32_t fragment = association.SentFragmentBytes();
  if (fragment == 0 || raw.Length() == 0) return false;
  const uint32_t piece = fragment < kRawPieceBytes ? kRawPieceBytes / fragment * fragment : fragment;
  PieceReader reader(raw, piece);
  if (!reader.Start()) return false;
  for (uint64_t k = 0; k < reader.Pieces(); ++k) {
    const unsigned char* bytes = reader.Piece(k);
    if (!bytes) {
      association.Abort();
      return false;
    }
    if (!association.SendDataSetPiece(bytes, reader.Size(k), id, k + 1 == reader.Pieces())) return false;
    reader.Sent(k);
  }
  return true;
}

// Store for a data set sent as it lies, on context `id`.
StoreResult StoreRaw(RunTimeClassStorage& storage, SendImageAssociation& association, RawDataSet& raw, uint8_t id) {
  StoreResult result;
  if (!storage.WriteCommand(&association, &raw.Identity()) || !SendRawDataSet(association, raw, id)) return result;
  DICOMCommandObject response;
  if (!association.ReceiveMessage(&response) || CommandFieldOf(&response) != Command::kCStoreRSP) return result;
  result.Answered = true;
  result.Status = response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
  return result;
}

// The data set of a file with its meta information stripped, loaded whole; none (the
// line printed) when the file does not load.
std::unique_ptr<DICOMDataObject> LoadDataSet(SendImageAssociation& association, const char* path) {
  std::unique_ptr<DICOMDataObject> loaded(association.LoadFromFile(path));
  std::unique_ptr<DICOMDataObject> image(loaded ? WithoutFileMeta(*loaded) : nullptr);
  if (!image) fprintf(stderr, kFailedToLoadFormat, path);
  return image;
}

uint64_t FileSize(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void SendOneFile(const char* path, const char* host, const char* port) {
  RunTimeClassStorage storage;
  SendImageAssociation association;

  // A data set that can go as it lies is never loaded; any other is loaded whole.
  RawDataSet raw;
  bool asItLies = raw.Open(path, association.Dictionary) != 0;
  std::unique_ptr<DICOMDataObject> image;
  UID sopClass;
  if (asItLies) {
    sopClass = UIDValueOf(raw.Identity().GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element));
    association.FileSyntax = EncapsulatedSyntax(raw.TransferSyntax());
  } else {
    std::unique_ptr<DICOMDataObject> loaded(association.LoadFromFile(path));
    if (!loaded) {
      fprintf(stderr, kFailedToLoadFormat, path);
      NoteOutcome(Outcome::kLocalFile);
      return;
    }
    sopClass = UIDValueOf(loaded->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element));
    association.FileSyntax = EncapsulatedSyntaxOf(*loaded);
    image.reset(WithoutFileMeta(*loaded));
    loaded.reset();
    if (!image) {
      fprintf(stderr, kFailedToLoadFormat, path);
      NoteOutcome(Outcome::kLocalFile);
      return;
    }
  }

  association.PrepareRequest(CallingTitle(), CalledTitle(), {sopClass});

  // No port: nothing to connect to.
  RequestFailure failure = port ? association.Request(host, port) : RequestFailure::kConnect;
  if (failure != RequestFailure::kNone) {
    // A refusal shows as a failed connection, except when the peer answered but took
    // none of the contexts; with -x a connection that could not be made says why.
    if (AnsweredWithoutContext(association))
      fputs(kNotAcceptedText, stderr);
    else if (ConventionalExits && !port)
      fprintf(stderr, kConnectFailureFormat, host, "", kNoPortText);
    else if (ConventionalExits && failure == RequestFailure::kConnect)
      association.PrintConnectFailure(host, port);
    else
      fputs(kFailedToConnectText, stderr);
    NoteOutcome(failure == RequestFailure::kRejected ? Outcome::kRefused : Outcome::kConnectionFailed);
    return;
  }
  if (!association.HasAcceptedContext(sopClass)) {
    fputs(kNotAcceptedText, stderr);
    NoteOutcome(Outcome::kRefused);
    association.CloseAssociation();
    return;
  }

  // The data set goes in the transfer syntax SendDataSet would choose; as it lies only
  // when that is the file's own.
  UID syntax;
  uint8_t id = association.DataSetContext(sopClass, syntax);
  if (asItLies && !GoesAsItLies(raw, syntax)) {
    asItLies = false;
    image = LoadDataSet(association, path);
    if (!image) {
      NoteOutcome(Outcome::kLocalFile);
      association.CloseAssociation();
      return;
    }
  }

  KeepUnsentShort(association);
  Progress meter(FileSize(path));
  association.Meter = &meter;
  storage.SetSOPClassUID(sopClass);
  StoreResult stored = asItLies ? StoreRaw(storage, association, raw, id) : Store(storage, association, image.get());
  meter.Finish();
  association.Meter = nullptr;
  if (!stored.Answered || stored.Status != kStatusSuccess) fputs(kFailedToSendText, stderr);
  NoteOutcome(stored.Answered ? StatusOutcome(stored.Status) : Outcome::kConnectionFailed);
  association.CloseAssociation();
}

// ---- the folder form --------------------------------------------------------------------

// A file found under the folder, as the first pass saw it.
struct FoundFile {
  std::string Path;
  UID SOPClass;
  UID TransferSyntax;
  uint64_t Size = 0;
};

struct FolderCounts {
  unsigned Found = 0, Sent = 0, Warned = 0, Failed = 0, Skipped = 0;
};

// Every regular file under `folder`, in name order so that runs repeat.
std::vector<std::string> FilesUnder(const char* folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The first pass: the SOP class and transfer syntax of a file, from its meta information
// when it has one, else from loading it whole (and letting it go). False when the file
// does not load.
bool Survey(SendImageAssociation& codec, const std::string& path, FoundFile& found) {
  found.Path = path;
  found.Size = FileSize(path.c_str());
  FileMetaSummary summary;
  if (ReadFileMetaSummary(path.c_str(), summary)) {
    found.SOPClass = summary.SOPClass;
    found.TransferSyntax = summary.TransferSyntax;
    return true;
  }
  std::unique_ptr<DICOMDataObject> loaded(codec.LoadFromFile(path.c_str()));
  if (!loaded) return false;
  found.SOPClass = UIDValueOf(loaded->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element));
  found.TransferSyntax = StoredSyntaxOf(*loaded);
  return true;
}

bool Contains(const std::vector<UID>& list, const UID& uid) {
  return std::find(list.begin(), list.end(), uid) != list.end();
}

// One context per SOP class with implicit and explicit VR little endian and the other
// uncompressed syntaxes its files were stored in; one more per encapsulated syntax of
// its files, alone, so that the peer's choice for one never shuts out the others. False
// when more contexts are needed than a request can hold (the plan then holds the first).
bool PlanContexts(const std::vector<FoundFile>& files, std::vector<PlannedContext>& plan) {
  std::vector<PlannedContext> wanted;
  for (const FoundFile& file : files) {
    if (TransferSyntaxCode(file.TransferSyntax.Chars()) == 0) continue;  // no writer: not sent
    bool uncompressed = IsUncompressed(file.TransferSyntax);
    auto it = std::find_if(wanted.begin(), wanted.end(), [&](const PlannedContext& c) {
      return c.AbstractSyntax == file.SOPClass &&
             (uncompressed ? IsUncompressed(c.TransferSyntaxes[0]) : c.TransferSyntaxes[0] == file.TransferSyntax);
    });
    if (it == wanted.end()) {
      PlannedContext context;
      context.AbstractSyntax = file.SOPClass;
      if (uncompressed) {
        context.TransferSyntaxes = {UID(kImplicitLittleEndianUID), UID(kExplicitLittleEndianUID)};
        if (!Contains(context.TransferSyntaxes, file.TransferSyntax))
          context.TransferSyntaxes.push_back(file.TransferSyntax);
      } else {
        context.TransferSyntaxes = {file.TransferSyntax};
      }
      wanted.push_back(context);
    } else if (uncompressed && !Contains(it->TransferSyntaxes, file.TransferSyntax)) {
      it->TransferSyntaxes.push_back(file.TransferSyntax);
    }
  }
  bool fits = wanted.size() <= kMaxPresentationContexts;
  if (!fits) wanted.resize(kMaxPresentationContexts);
  plan = wanted;
  return fits;
}

// The transfer syntax to send a data set of `sopClass` stored in `stored` in: its own
// when accepted, else an uncompressed one accepted for the class when it is
// uncompressed too; empty when none will do.
UID ChooseSyntax(SendImageAssociation& association, const UID& sopClass, const UID& stored) {
  if (association.FindAcceptedContext(sopClass, stored)) return stored;
  if (!IsUncompressed(stored)) return UID();
  for (const char* syntax : kConversionOrder)
    if (association.FindAcceptedContext(sopClass, UID(syntax))) return UID(syntax);
  return UID();
}

// Sends one file, its data set as it lies when it goes in its own transfer syntax, else
// loaded (and let go). False when the association is gone.
bool SendFolderFile(SendImageAssociation& association, const FoundFile& found, FolderCounts& counts) {
  const char* path = found.Path.c_str();
  RawDataSet raw;
  bool asItLies = raw.Open(path, association.Dictionary) != 0;
  std::unique_ptr<DICOMDataObject> loaded;
  UID sopClass, stored;
  if (asItLies) {
    sopClass = UIDValueOf(raw.Identity().GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element));
    stored = raw.TransferSyntax();
  } else {
    loaded.reset(association.LoadFromFile(path));
    if (!loaded) {
      fprintf(stderr, kFailedToLoadFormat, path);
      NoteOutcome(Outcome::kLocalFile);
      ++counts.Skipped;
      return true;
    }
    sopClass = UIDValueOf(loaded->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element));
    stored = StoredSyntaxOf(*loaded);
  }
  if (!association.HasAcceptedContext(sopClass)) {
    fprintf(stderr, kNotSentFormat, path, kClassText, sopClass.Chars());
    NoteOutcome(Outcome::kRefused);
    ++counts.Failed;
    return true;
  }
  UID syntax = ChooseSyntax(association, sopClass, stored);
  if (syntax.CharCount() == 0) {
    fprintf(stderr, kNotSentFormat, path, kSyntaxText, stored.Chars());
    NoteOutcome(Outcome::kRefused);
    ++counts.Failed;
    return true;
  }
  std::unique_ptr<DICOMDataObject> image;
  if (asItLies && !GoesAsItLies(raw, syntax)) {
    asItLies = false;
    image = LoadDataSet(association, path);
  } else if (!asItLies) {
    image.reset(WithoutFileMeta(*loaded));
    loaded.reset();
    if (!image) fprintf(stderr, kFailedToLoadFormat, path);
  }
  if (!asItLies && !image) {
    NoteOutcome(Outcome::kLocalFile);
    ++counts.Skipped;
    return true;
  }
  RunTimeClassStorage storage;
  storage.SetSOPClassUID(sopClass);
  association.SendContext = association.FindAcceptedContext(sopClass, syntax);
  StoreResult result = asItLies ? StoreRaw(storage, association, raw, association.SendContext)
                                : Store(storage, association, image.get());
  association.SendContext = 0;
  if (!result.Answered) {
    fprintf(stderr, kLostText, path);
    NoteOutcome(Outcome::kConnectionFailed);
    ++counts.Failed;
    return association.IsConnected();
  }
  if (result.Status == kStatusSuccess) {
    ++counts.Sent;
  } else if (IsWarningStatus(result.Status)) {
    fprintf(stderr, kStatusFormat, kWarningText, path, result.Status);
    ++counts.Warned;
  } else {
    fprintf(stderr, kStatusFormat, kFailureText, path, result.Status);
    NoteOutcome(Outcome::kRefused);
    ++counts.Failed;
  }
  return true;
}

void SendFolder(const char* folder, const char* host, const char* port) {
  SendImageAssociation association;
  FolderCounts counts;
  std::vector<FoundFile> files;
  uint64_t totalBytes = 0;
  for (const std::string& path : FilesUnder(folder)) {
    ++counts.Found;
    FoundFile found;
    if (!Survey(association, path, found)) {
      fprintf(stderr, kFailedToLoadFormat, path.c_str());
      NoteOutcome(Outcome::kLocalFile);
      ++counts.Skipped;
      continue;
    }
    totalBytes += found.Size;
    files.push_back(found);
  }

  std::vector<PlannedContext> plan;
  if (!PlanContexts(files, plan))
    fprintf(stderr, kTooManyContextsFormat, static_cast<unsigned>(kMaxPresentationContexts));
  bool connected = false;
  if (files.empty()) {
    // Nothing to send: no association.
  } else if (!port) {
    fprintf(stderr, kConnectFailureFormat, host, "", kNoPortText);
    NoteOutcome(Outcome::kConnectionFailed);
  } else {
    association.PrepareExactRequest(CallingTitle(), CalledTitle(), plan);
    RequestFailure failure = association.Request(host, port);
    if (failure == RequestFailure::kConnect)
      association.PrintConnectFailure(host, port);
    else if (AnsweredWithoutContext(association))
      fputs(kNoContextText, stderr);
    else if (failure != RequestFailure::kNone)
      association.PrintReject();
    if (failure != RequestFailure::kNone)
      NoteOutcome(failure == RequestFailure::kRejected ? Outcome::kRefused : Outcome::kConnectionFailed);
    connected = failure == RequestFailure::kNone;
  }

  size_t next = 0;
  if (connected) {
    KeepUnsentShort(association);
    Progress meter(totalBytes, static_cast<uint32_t>(files.size()));
    association.Meter = &meter;
    while (next < files.size()) {
      bool alive = SendFolderFile(association, files[next++], counts);
      meter.AddFile();
      if (!alive) break;
    }
    meter.Finish();
    association.Meter = nullptr;
    association.CloseAssociation();
  }
  // Whatever could not be tried counts as failed.
  counts.Failed += static_cast<unsigned>(files.size() - next);
  fprintf(stdout, kSummaryFormat, counts.Found, counts.Sent, counts.Warned, counts.Failed, counts.Skipped);
  fflush(stdout);
}

}  // namespace

void SendImage(const char* path, const char* host, const char* port) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    SendFolder(path, host, port);
  else
    SendOneFile(path, host, port);
}
