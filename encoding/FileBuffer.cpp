#include "encoding/Buffer.h"

#include <sys/stat.h>

// Sharing modes do not exist for Linux streams: other writers cannot be kept out.
int FileBuffer::OpenForRead(const char* name) {
  File = std::fopen(name, "rb");
  return File != nullptr;
}

int FileBuffer::OpenForWrite(const char* name) {
  File = std::fopen(name, "wb");
  return File != nullptr;
}

// 0 when nothing was open or the stream could not write out what it still held.
int FileBuffer::Close() {
  if (!File) return 0;
  int closed = std::fclose(File);
  File = nullptr;
  return closed == 0;
}

// Never 0: a read that gives nothing is the end, either of the file or by an error that
// would repeat on every try (a directory opens, then fails each read), and a 0 would make
// Fill ask again for ever.
int FileBuffer::ReadMedium(unsigned char* bytes, uint32_t count) {
  if (!File || std::feof(File) || std::ferror(File)) return -1;
  size_t got = std::fread(bytes, 1, count, File);
  if (got == 0) return -1;
  return static_cast<int>(got);
}

int FileBuffer::WriteMedium(const unsigned char* bytes, uint32_t count) {
  return File && std::fwrite(bytes, 1, count, File) == count;
}

uint64_t FileBuffer::MediumRemaining() {
  if (!File) return 0;
  struct stat info;
  off_t position = ftello(File);
  if (position < 0 || fstat(fileno(File), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= position) return 0;
  return static_cast<uint64_t>(info.st_size - position);
}
