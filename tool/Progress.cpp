/*
 * Keeps a single status line up to date from byte and file counts that several threads may report.
 * AddBytes and AddFile change the counts under Lock and then call Draw, which relies on that lock
 * and prints what Line formats, if the line is active and the redraw interval has passed. Clear
 * wipes the line until the next redraw, while Finish, also run by the destructor, ends drawing for
 * good.
 */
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
  // Stops at the last unit, so larger values just get more digits. 12,345,678 is divided twice and
  // prints as "12.3 MB".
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

// For a known size, whether a line shows is settled here; a total of 0 starts inactive and leaves
// that to AddBytes.
Progress::Progress(uint64_t totalBytes, uint32_t totalFiles, FILE* out, bool force)
    : Out(out),
      Eligible(force || isatty(fileno(out))),
      Active(Eligible && totalBytes > kShownAbove),
      SizeKnown(totalBytes != 0),
      TotalBytes(totalBytes),
      TotalFiles(totalFiles),
      Start(std::chrono::steady_clock::now()),
      // Work done within the first interval shows nothing: no flash, no guess from a
      // first few bytes.
      LastDrawn(Start),
      LastWork(Start) {}

Progress::~Progress() { Finish(); }

void Progress::AddBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(Lock);
  auto now = std::chrono::steady_clock::now();
  // After a long pause the rate restarts before the new bytes are added, so they count towards the
  // new rate and the idle time does not.
  if (!SizeKnown && now - LastWork > kPause) {
    Start = now;
    BytesBeforeStart = Bytes;
  }
  LastWork = now;
  Bytes += bytes;
  // More bytes than announced raise the total, so the line never shows more done than there is to
  // do.
  if (SizeKnown && Bytes > TotalBytes) TotalBytes = Bytes;
  if (!SizeKnown && !Active && Eligible && Bytes > kShownAbove) Active = true;
  Draw(now);
}

void Progress::AddFile() {
  std::lock_guard<std::mutex> hold(Lock);
  ++Files;
  // A total of 0 means unknown and must stay 0, since Line picks its wording by it.
  if (Files > TotalFiles && TotalFiles != 0) TotalFiles = Files;
  Draw(std::chrono::steady_clock::now());
}

void Progress::Finish() {
  std::lock_guard<std::mutex> hold(Lock);
  // Cleared even if no line was shown, or later bytes of unknown-size work could still switch one
  // on.
  Eligible = false;
  if (!Active) return;
  fputs(kRedraw, Out);
  fflush(Out);
  Active = false;
}

void Progress::Clear() {
  std::lock_guard<std::mutex> hold(Lock);
  if (!Active) return;
  fputs(kRedraw, Out);
  fflush(Out);
}

bool Progress::Shown() {
  std::lock_guard<std::mutex> hold(Lock);
  return Active;
}

std::string Progress::Line(uint64_t bytes, uint64_t totalBytes, uint32_t files, uint32_t totalFiles, double seconds,
                           uint64_t timedBytes) {
  std::string line = Size(static_cast<double>(bytes));
  if (totalBytes != 0) line += " of " + Size(static_cast<double>(totalBytes));
  if (totalFiles != 0)
    line += ", " + std::to_string(files) + " of " + std::to_string(totalFiles) + " files";
  else if (totalBytes == 0)
    line += ", " + std::to_string(files) + " files";
  // The default, the largest 64-bit value, is cut down here to all bytes done.
  if (timedBytes > bytes) timedBytes = bytes;
  if (seconds > 0 && timedBytes >= kRateFloor) {
    double rate = static_cast<double>(timedBytes) / seconds;
    line += ", " + Size(rate) + "/s";
    // With 30 of 90 MB done in 10 seconds, the rate is 3 MB/s and the other 60 MB give "0:20
    // left". A total of 0 is below `bytes` here, so unknown sizes get no time left.
    if (totalBytes >= bytes) line += ", " + Duration(static_cast<double>(totalBytes - bytes) / rate) + " left";
  }
  return line;
}

void Progress::Draw(std::chrono::steady_clock::time_point now) {
  if (!Active) return;
  if (now - LastDrawn < kRedrawInterval) return;
  LastDrawn = now;
  double seconds = std::chrono::duration<double>(now - Start).count();
  fprintf(Out, "%s%s", kRedraw,
          Line(Bytes, SizeKnown ? TotalBytes : 0, Files, TotalFiles, seconds, Bytes - BytesBeforeStart).c_str());
  fflush(Out);
}
