#include "tool/Progress.h"

#include <unistd.h>

#include <cmath>

namespace {

// Redraws at most this often.
constexpr std::chrono::milliseconds kRedrawInterval(250);
// Rate and time left are guessed from no fewer bytes than this.
constexpr uint64_t kRateFloor = 1000000;
// Back to the start of the line, and everything to its right cleared.
const char kRedraw[] = "\r\033[K";

// "12.3 MB" style: a value in bytes with a decimal unit.
std::string Size(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// "1:05" or "1:02:05".
std::string Duration(double seconds) {
  long s = std::lround(seconds);
  char text[32];
  if (s >= 3600)
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(uint64_t totalBytes, uint32_t totalFiles, FILE* out, bool force)
    : Out(out),
      Active(totalBytes > kShownAbove && (force || isatty(fileno(out)))),
      TotalBytes(totalBytes),
      TotalFiles(totalFiles),
      Start(std::chrono::steady_clock::now()),
      // Work done within the first interval shows nothing: no flash, no guess from a
      // first few bytes.
      LastDrawn(Start) {}

Progress::~Progress() { Finish(); }

void Progress::AddBytes(uint64_t bytes) {
  Bytes += bytes;
  if (Bytes > TotalBytes) TotalBytes = Bytes;
  Draw();
}

void Progress::AddFile() {
  ++Files;
  if (Files > TotalFiles && TotalFiles != 0) TotalFiles = Files;
  Draw();
}

void Progress::Finish() {
  if (!Active) return;
  fputs(kRedraw, Out);
  fflush(Out);
  Active = false;
}

std::string Progress::Line(uint64_t bytes, uint64_t totalBytes, uint32_t files, uint32_t totalFiles,
                           double seconds) {
  std::string line = Size(static_cast<double>(bytes)) + " of " + Size(static_cast<double>(totalBytes));
  if (totalFiles != 0) line += ", " + std::to_string(files) + " of " + std::to_string(totalFiles) + " files";
  if (seconds > 0 && bytes >= kRateFloor) {
    double rate = static_cast<double>(bytes) / seconds;
    line += ", " + Size(rate) + "/s";
    if (totalBytes >= bytes) line += ", " + Duration(static_cast<double>(totalBytes - bytes) / rate) + " left";
  }
  return line;
}

void Progress::Draw() {
  if (!Active) return;
  auto now = std::chrono::steady_clock::now();
  if (now - LastDrawn < kRedrawInterval) return;
  LastDrawn = now;
  double seconds = std::chrono::duration<double>(now - Start).count();
  fprintf(Out, "%s%s", kRedraw, Line(Bytes, TotalBytes, Files, TotalFiles, seconds).c_str());
  fflush(Out);
}
