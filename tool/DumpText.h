#pragma once
// The dumps' output: text gathered in memory and written to a stream in large pieces,
// formatted by hand from printf format strings. A view prints a line or more per element
// of files with hundreds of thousands of them; printf spent more time on each line than
// reading and decoding the element did.
//
// A Format is a printf format string taken apart once (at compile time for a constexpr
// one) into its literal runs and conversions; Print then formats exactly as printf does
// for the subset of the format language the dumps use: the conversions d, i, u, x, X, c
// and s and %%, the flags '-', '0', '+' and space, a field width, a precision and the
// length l. A %c of 0 writes a NUL character, as printf does. Other conversions are
// written as they stand.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

class DumpText {
 public:
  class Format {
   public:
    // Takes `text` apart; it must stay alive with the format.
    constexpr explicit Format(const char* text) : Text(text) {
      size_t at = 0;
      while (text[at] && Count < kMaxPieces) {
        Piece& piece = Pieces[Count++];
        if (text[at] != '%' || text[at + 1] == '%') {
          // A literal run; "%%" is a run of its second character.
          piece.Start = at;
          if (text[at] == '%') piece.Start = ++at;
          ++at;
          while (text[at] && text[at] != '%') ++at;
          piece.Length = at - piece.Start;
          continue;
        }
        piece.Start = at++;
        for (;; ++at) {
          if (text[at] == '-')
            piece.Left = true;
          else if (text[at] == '0')
            piece.Zeros = true;
          else if (text[at] == '+')
            piece.Sign = '+';
          else if (text[at] == ' ')
            piece.Sign = piece.Sign ? piece.Sign : ' ';
          else
            break;
        }
        while (text[at] >= '0' && text[at] <= '9') piece.Width = piece.Width * 10 + size_t(text[at++] - '0');
        if (text[at] == '.') {
          piece.Precision = 0;
          while (text[++at] >= '0' && text[at] <= '9') piece.Precision = piece.Precision * 10 + (text[at] - '0');
        }
        if (text[at] == 'l') {
          piece.Long = true;
          ++at;
        }
        const char c = text[at];
        if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'c' || c == 's') {
          piece.Conversion = c;
          ++at;
        } else {
          // Not a conversion of the subset: its text stands as written.
          const size_t start = piece.Start;
          piece = Piece();
          if (c) ++at;
          piece.Start = start;
          piece.Length = at - start;
        }
      }
      // A format of more pieces than a Format holds prints the rest as it stands.
      if (text[at]) {
        Piece& last = Pieces[kMaxPieces - 1];
        const size_t start = last.Start;
        last = Piece();
        last.Start = start;
        while (text[at]) ++at;
        last.Length = at - start;
        Whole = false;
      }
      // Short runs are also kept in the format itself, with room after them, so that
      // printing copies a whole block at once whatever their length.
      for (size_t i = 0; i < Count; ++i) {
        Piece& piece = Pieces[i];
        if (!piece.Conversion && piece.Length <= kBlock && Stored + piece.Length <= kStoredRoom) {
          piece.Kept = Stored;
          for (size_t k = 0; k < piece.Length; ++k) Literals[Stored++] = text[piece.Start + k];
        }
        piece.Kind = !piece.Conversion         ? piece.Kept != kNotKept ? kBlockRun : kRun
                     : piece.Conversion == 's' ? kText
                     : piece.Conversion == 'c' ? piece.Width <= 1 ? kChar : kInteger
                     // A %x whose precision is its width and at most 8 digits: the digits of
                     // every value below 16 to that precision go out at once.
                     : piece.Conversion == 'x' && piece.Precision >= 1 && piece.Precision <= 8 &&
                             piece.Width <= size_t(piece.Precision)
                         ? kFixedHex
                         : kInteger;
      }
    }
    // False when the format had more pieces than a Format holds.
    constexpr bool Complete() const { return Whole; }

   private:
    friend class DumpText;
    static constexpr size_t kMaxPieces = 16;
    static constexpr size_t kBlock = 16;
    static constexpr size_t kStoredRoom = 96;
    static constexpr size_t kNotKept = ~size_t{0};
    struct Piece {
      char Conversion = 0;  // 0: the literal run Start, Length
      bool Left = false;    // '-'
      bool Zeros = false;   // '0'
      bool Long = false;    // 'l'
      char Sign = 0;        // '+' or ' ' before a value that is not negative
      size_t Width = 0;
      long Precision = -1;  // none
      size_t Start = 0;     // in the text, of the run or of the conversion's '%'
      size_t Length = 0;
      size_t Kept = kNotKept;  // of a run, in Literals
      int Kind = kRun;         // how it is printed
    };
    enum : int { kRun, kBlockRun, kText, kChar, kFixedHex, kInteger };
    const char* Text;
    Piece Pieces[kMaxPieces] = {};
    size_t Count = 0;
    char Literals[kStoredRoom + kBlock] = {};
    size_t Stored = 0;
    bool Whole = true;
  };

  // An argument of a conversion as printf would receive it: an int, an unsigned, a long,
  // an unsigned long (narrower integers promoted) or a text.
  class Arg {
   public:
    // Implicit, as printf's arguments convert.
    Arg(int v) : Integer(v) {}
    Arg(unsigned v) : Integer(v) {}
    Arg(long v) : Integer(v) {}
    Arg(unsigned long v) : Integer(int64_t(v)) {}
    Arg(const char* v) : Integer(-1), Text(v), IsText(true) {}
    // The first `length` characters of `v` (none of them a zero byte), as a text that
    // ends there.
    Arg(const char* v, size_t length) : Integer(int64_t(length)), Text(v), IsText(true) {}

   private:
    friend class DumpText;
    int64_t Integer = 0;  // of a text, its length (-1: up to its zero byte)
    const char* Text = nullptr;
    bool IsText = false;
  };

  // Writes to `stream` through the `size` bytes at `room` (the caller's; at least 1).
  DumpText(char* room, size_t size, FILE* stream) : Room(room), Size(size), Stream(stream) {}
  // Writes out what is still held.
  ~DumpText() { Flush(); }
  DumpText(const DumpText&) = delete;
  DumpText& operator=(const DumpText&) = delete;

  // What printf(format.Text, args...) prints; an argument missing prints as 0 or "".
  template <class... A>
  void Print(const Format& format, A... args) {
    const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg(0)};
    PrintArgs(format, list, sizeof...(A));
  }
  void PrintArgs(const Format& format, const Arg* args, size_t count);

  void Put(char c) {
    if (Used == Size) Flush();
    Room[Used++] = c;
  }
  void Put(const char* bytes, size_t n) {
    if (n > Size - Used) return PutInPieces(bytes, n);
    // Most pieces of a line are a few bytes: copied one by one, they cost less than a
    // call of memcpy.
    char* to = Room + Used;
    if (n <= 8) {
      for (size_t i = 0; i < n; ++i) to[i] = bytes[i];
    } else {
      std::memcpy(to, bytes, n);
    }
    Used += n;
  }
  // A terminated text.
  void Put(const char* text) { Put(text, std::strlen(text)); }
  // `n` copies of `c`.
  void Fill(char c, size_t n) {
    while (n--) Put(c);
  }
  // Hands what is held to the stream (one fwrite).
  void Flush();

 private:
  void PutInPieces(const char* bytes, size_t n);

  char* Room;
  size_t Size;
  size_t Used = 0;
  FILE* Stream;
};
