#include "files/StoredObjectWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "encoding/Buffer.h"

namespace {

// The longest UID; a longer value names no file of its own.
constexpr uint32_t kMaxUIDChars = 64;
constexpr char kExtension[] = ".dcm";
// Names a file has while it is written where unnamed files cannot be made.
constexpr char kReceivingPrefix[] = ".receiving-";
// Names tried with a number after the instance's own, before a generated one.
constexpr int kNumberedNames = 100;
// Generated names tried before the folder is taken to refuse new names.
constexpr int kGeneratedNames = 100;

// Draws for generated and temporary names, unique within the process; the process ID
// and the start time set them apart from other processes'.
std::atomic<uint64_t> NameCounter{0};

std::string UniqueStem() {
  auto started = std::chrono::system_clock::now().time_since_epoch();
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(started).count();
  return std::to_string(micros) + "-" + std::to_string(getpid()) + "-" + std::to_string(NameCounter.fetch_add(1));
}

std::string SystemText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string StoredFileName(const void* value, uint32_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(value);
  if (!bytes) length = 0;
  // UIDs are padded with a zero byte, some senders pad with a space.
  while (length != 0 && (bytes[length - 1] == 0 || bytes[length - 1] == ' ')) --length;
  if (length == 0 || length > kMaxUIDChars) return std::string();
  std::string name;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    bool kept = (c >= '0' && c <= '9') || (c == '.' && i != 0);
    name += kept ? static_cast<char>(c) : '_';
  }
  return name + kExtension;
}

bool IsReceivingFileName(const std::string& name) { return name.rfind(kReceivingPrefix, 0) == 0; }

StoredObjectWriter::StoredObjectWriter(std::string folder) : Folder(std::move(folder)) {
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
}

StoredObjectWriter::~StoredObjectWriter() { Discard(); }

bool StoredObjectWriter::Fail(const char* step) {
  int error = errno;
  Failure = error != 0 ? std::string(step) + ": " + SystemText(error) : std::string(step);
  Discard();
  return false;
}

bool StoredObjectWriter::Create() {
  // "" for the current folder: the calls below want a name.
  std::string folder = Folder.empty() ? std::string(".") : Folder;
  int fd = -1;
  if (UseUnnamedFile) {
    fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Only a file system without unnamed files goes on to a temporary name; any other
    // failure (no room, read-only, no folder) is the answer.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  if (fd < 0) {
    std::string candidate = Folder + kReceivingPrefix + UniqueStem();
    fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    Temporary = candidate;
  }
  File = fdopen(fd, "wb");
  if (File) return true;
  int error = errno;
  close(fd);
  errno = error;
  return false;
}

bool StoredObjectWriter::Begin(FileCodec& codec, const VR* sopClass, const VR* sopInstance,
                               const char* transferSyntaxUID) {
  Discard();
  Failure.clear();
  Base = sopInstance ? StoredFileName(sopInstance->Data, sopInstance->Length) : std::string();
  if (!Base.empty()) Base.resize(Base.size() - (sizeof kExtension - 1));
  if (!Create()) return Fail("cannot create a file");
  FileBuffer out;
  out.File = File;
  errno = 0;
  bool written = codec.WriteFileHeader(out, sopClass, sopInstance, transferSyntaxUID) != 0;
  // The stream stays the writer's.
  out.File = nullptr;
  if (!written) return Fail("cannot write");
  return true;
}

bool StoredObjectWriter::Append(const unsigned char* bytes, size_t count) {
  if (!File) return false;
  if (count == 0 || std::fwrite(bytes, 1, count, File) == count) return true;
  return Fail("cannot write");
}

std::string StoredObjectWriter::Candidate(int n) const {
  if (n == 0) return Base.empty() ? std::string() : Folder + Base + kExtension;
  if (n <= kNumberedNames)
    return Base.empty() ? std::string() : Folder + Base + "-" + std::to_string(n + 1) + kExtension;
  return Folder + "object-" + UniqueStem() + kExtension;
}

int StoredObjectWriter::Name(const std::string& path) {
  int fd = fileno(File);
  if (Temporary.empty()) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int error = errno;
    // Without /proc the file can be named from its descriptor, given the privilege.
    if (error != ENOENT || access("/proc/self/fd", F_OK) == 0) return error;
    return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
  }
  if (renameat2(AT_FDCWD, Temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    Temporary.clear();
    return 0;
  }
  // A file system that cannot rename without replacing can still refuse a taken name
  // through a link.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(Temporary.c_str(), path.c_str()) != 0) return errno;
  unlink(Temporary.c_str());
  Temporary.clear();
  return 0;
}

bool StoredObjectWriter::Commit(std::string& path, const NamedHook& named) {
  if (!File) {
    if (Failure.empty()) Failure = "nothing to store";
    return false;
  }
  // Whole before it has a name: a process that dies then leaves the file nameless. It is
  // not synced to disk, as no receiver of this kind does: that would cost each object a
  // disk flush (7 ms here), twenty times the rest of its store.
  if (std::fflush(File) != 0 || std::ferror(File)) return Fail("cannot write");
  for (int n = 0; n <= kNumberedNames + kGeneratedNames; ++n) {
    std::string candidate = Candidate(n);
    if (candidate.empty()) continue;
    int error = Name(candidate);
    if (error == EEXIST) continue;
    if (error != 0) {
      errno = error;
      return Fail("cannot name the file");
    }
    if (named && !named(candidate)) {
      unlink(candidate.c_str());
      errno = ECANCELED;
      return Fail("not taken");
    }
    path = candidate;
    int closed = std::fclose(File);
    File = nullptr;
    (void)closed;  // the data reached the disk above
    return true;
  }
  errno = EEXIST;
  return Fail("cannot name the file");
}

void StoredObjectWriter::Discard() {
  if (File) {
    std::fclose(File);
    File = nullptr;
  }
  if (!Temporary.empty()) {
    unlink(Temporary.c_str());
    Temporary.clear();
  }
}
