#pragma once
// The dumps' output: text gathered in memory and written to a stream in large pieces,
// formatted by hand from printf format strings. A view prints a line or more per element
// of files with hundreds of thousands of them; printf spent more time on each line than
// reading and decoding the element did.
//
// Print formats exactly as printf does for the subset of the format language the dumps
// use: the conversions d, i, u, x, X, c and s and %%, the flags '-', '0', '+' and space, a
// field width, a precision, and the length l. A %c of 0 writes a NUL character, as printf
// does. Other conversions are written as they stand.

#include <cstddef>
#include <cstdint>
#include <cstdio>

class DumpText {
 public:
  // An argument of a conversion as printf would receive it: an int, an unsigned, a long,
  // an unsigned long (narrower integers promoted) or a text.
  class Arg {
   public:
    // Implicit, as printf's arguments convert.
    Arg(int v) : Integer(v) {}
    Arg(unsigned v) : Integer(v) {}
    Arg(long v) : Integer(v) {}
    Arg(unsigned long v) : Integer(int64_t(v)) {}
    Arg(const char* v) : Text(v), IsText(true) {}

   private:
    friend class DumpText;
    int64_t Integer = 0;
    const char* Text = nullptr;
    bool IsText = false;
  };

  // Writes to `stream` through the `size` bytes at `room` (the caller's; at least 1).
  DumpText(char* room, size_t size, FILE* stream) : Room(room), Size(size), Stream(stream) {}
  // Writes out what is still held.
  ~DumpText() { Flush(); }
  DumpText(const DumpText&) = delete;
  DumpText& operator=(const DumpText&) = delete;

  template <class... A>
  void Print(const char* format, A... args) {
    const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg(0)};
    PrintArgs(format, list, sizeof...(A));
  }
  void PrintArgs(const char* format, const Arg* args, size_t count);

  void Put(char c) {
    if (Used == Size) Flush();
    Room[Used++] = c;
  }
  void Put(const char* bytes, size_t n);
  // `n` copies of `c`.
  void Fill(char c, size_t n);
  // Hands what is held to the stream (one fwrite).
  void Flush();

 private:
  struct Spec;
  void Integer(const Spec& spec, int64_t value);
  void Text(const Spec& spec, const char* text);
  // `n` bytes at `bytes` in a field of the spec's width.
  void Field(const Spec& spec, const char* bytes, size_t n);

  char* Room;
  size_t Size;
  size_t Used = 0;
  FILE* Stream;
};
