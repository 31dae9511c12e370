#include "encoding/Buffer.h"

// All or nothing: a piece the link cannot give whole stays in the link.
int LinkedBuffer::ReadMedium(unsigned char* bytes, uint32_t count) {
  if (!Link || !Link->ReadBytes(bytes, count)) return -1;
  return static_cast<int>(count);
}

int LinkedBuffer::WriteMedium(const unsigned char* bytes, uint32_t count) {
  if (!Link) return 0;
  if (!Link->WriteBytes(bytes, count)) return 0;
  return Link->Flush();
}

int LinkedBuffer::FillFrom(Buffer& link, uint32_t n) {
  Link = &link;
  return FillCount(n);
}

int LinkedBuffer::FlushTo(Buffer& link, uint32_t n) {
  Link = &link;
  return FlushCount(n);
}
