// The dumps' hand formatting against the C library's: every format and argument gives the
// bytes snprintf gives, whatever room the text has to pass through.

#include "tool/DumpText.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// What DumpText prints, through `room` bytes at a time.
template <class... A>
std::string Printed(size_t room, const char* format, A... args) {
  char* bytes = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&bytes, &size);
  EXPECT_NE(stream, nullptr);
  if (!stream) return "";
  {
    std::string storage(room, '\0');
    DumpText text(&storage[0], room, stream);
    text.Print(DumpText::Format(format), args...);
  }
  std::fclose(stream);
  std::string printed(bytes, size);
  std::free(bytes);
  return printed;
}

template <class... A>
std::string Expected(const char* format, A... args) {
  char bytes[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int n = std::snprintf(bytes, sizeof bytes, format, args...);
#pragma GCC diagnostic pop
  EXPECT_GE(n, 0);
  EXPECT_LT(n, int(sizeof bytes));
  return std::string(bytes, n < 0 ? 0 : size_t(n));
}

// Each case through a single byte of room, a few bytes and plenty.
template <class... A>
void ExpectAsPrintf(const char* format, A... args) {
  const std::string expected = Expected(format, args...);
  for (size_t room : {size_t(1), size_t(3), size_t(4096)})
    ASSERT_EQ(Printed(room, format, args...), expected) << "format \"" << format << "\" room " << room;
}

const char* const kIntegerFormats[] = {"%d",    "%i",    "%5d",   "%-5d",  "%05d",  "%+d",    "% d",    "%+05d",
                                       "% 05d", "%-05d", "%.0d",  "%.3d",  "%8.3d", "%-8.3d", "%08.3d", "%02d",
                                       "%x",    "%X",    "%4.4x", "%2.2x", "%08x",  "%-6x",   "%.0x",   "%u",
                                       "%12u",  "%c",    "%3c",   "%-3c",  "[%d]",  "%%%d%%", "x%5.2dy"};

const char* const kLongFormats[] = {"%ld", "%20ld", "%-20ld|", "%020ld", "%+ld", "%.12ld", "%lx", "%16.16lx", "%lu"};

const char* const kTextFormats[] = {"%s",   "\"%s\"", "%8s",  "%-8s|", "%.3s", "%8.3s",
                                    "%.0s", "%.s",    "%05s", "(%s) ", "%.10s"};

TEST(DumpText, IntegersPrintAsPrintfPrintsThem) {
  const int kValues[] = {0,    1,      -1,     7,     42,        99,      100,     -100,       255,
                         0x80, 0xFFFF, -32768, 65535, 123456789, INT_MAX, INT_MIN, INT_MIN + 1};
  for (const char* format : kIntegerFormats)
    for (int value : kValues) {
      ExpectAsPrintf(format, value);
      ExpectAsPrintf(format, static_cast<unsigned>(value));
    }
}

TEST(DumpText, LongsPrintAsPrintfPrintsThem) {
  const long kValues[] = {0L, 1L, -1L, 4294967295L, -2147483648L, 2147483647L, LONG_MAX, LONG_MIN};
  for (const char* format : kLongFormats)
    for (long value : kValues) {
      ExpectAsPrintf(format, value);
      ExpectAsPrintf(format, static_cast<unsigned long>(value));
    }
}

TEST(DumpText, TextsPrintAsPrintfPrintsThem) {
  const char* const kValues[] = {"", "a", "abc", "abcdefgh", "a longer text than any width here", "\t\"\\"};
  for (const char* format : kTextFormats)
    for (const char* value : kValues) ExpectAsPrintf(format, value);
  const char* none = nullptr;
  for (const char* format : {"%s", "%8s", "%.3s", "%.6s"}) EXPECT_EQ(Printed(64, format, none), Expected(format, none));
}

// The dump's line shapes: several conversions of mixed types, a NUL from %c of 0, bytes
// above 127.
TEST(DumpText, MixedArgumentsPrintAsPrintfPrintsThem) {
  ExpectAsPrintf("(%4.4x, %4.4x, %02d, %c%c, %s) ", 0x0008, 0x0016, 26, 'U', 'I', "SOPClassUID");
  ExpectAsPrintf("(%4.4x, %4.4x, %02d, %c%c, %s) ", 0xFFFE, 0xE000, -1, 0, 0x80, "");
  ExpectAsPrintf("(%4.4x, %4.4x, %02d, Type Unknown) ", 0x7FE0, 0x0010, INT_MIN);
  ExpectAsPrintf("[%d|%x]", -2147483647 - 1, 0x80000000u);
  ExpectAsPrintf("%2.2x(%c)", 0xFFFFFF80u, -128);
  ExpectAsPrintf("%2.2x(%c)", 0u, 0);
  ExpectAsPrintf("%ld %ld ", -1L, 2147483647L);
  ExpectAsPrintf("[-------DICOM Object: %s--------]\n", "/a/file name.dcm");
}

// A text given with its length prints as the same text ended there.
TEST(DumpText, TextsOfAGivenLengthPrintAsTheTextEndedThere) {
  const std::string bytes = "abcdefgh-not-this";
  for (const char* format : kTextFormats) {
    for (size_t length : {size_t(0), size_t(1), size_t(3), size_t(8)}) {
      const std::string text = bytes.substr(0, length);
      std::string room(16, '\0');
      char* printed = nullptr;
      size_t size = 0;
      FILE* stream = open_memstream(&printed, &size);
      ASSERT_NE(stream, nullptr);
      {
        DumpText out(&room[0], room.size(), stream);
        out.Print(DumpText::Format(format), DumpText::Arg(bytes.data(), length));
      }
      std::fclose(stream);
      EXPECT_EQ(std::string(printed, size), Expected(format, text.c_str())) << format << " " << length;
      std::free(printed);
    }
  }
}

TEST(DumpText, TextOutsideTheSubsetStandsAsWritten) {
  // A format of more pieces than a Format holds: the rest from the last piece on.
  const char* kLong = "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d";
  EXPECT_FALSE(DumpText::Format(kLong).Complete());
  EXPECT_TRUE(DumpText::Format(kLong + 4).Complete());
  EXPECT_EQ(Printed(64, kLong, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18),
            "123456789101112131415%d%d%d");
  EXPECT_EQ(Printed(64, "a%qb%5%c", 1), "a%qb%5%c");
  EXPECT_EQ(Printed(64, "end %"), "end %");
  // Conversions without an argument print as 0 or the empty text.
  EXPECT_EQ(Printed(64, "%d [%s] %x"), "0 [] 0");
}

}  // namespace
