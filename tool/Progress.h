#pragma once
// A progress line for long transfers: bytes, files, rate and time left, redrawn in place
// on standard error at most a few times a second. It shows only when standard error is
// a terminal and the work is more than a few megabytes, so logs and pipes see nothing of
// it. One thread reports to one Progress.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class Progress {
 public:
  // Work of more bytes than this shows a line.
  static constexpr uint64_t kShownAbove = 4u << 20;

  // `totalBytes` and `totalFiles` are what the work will come to (0 when not known);
  // `out` is where the line goes (standard error; tests give a file of their own with
  // `force` set, since it is no terminal).
  explicit Progress(uint64_t totalBytes, uint32_t totalFiles = 0, FILE* out = stderr, bool force = false);
  // Clears the line if one is shown.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts bytes done (sent or received).
  void AddBytes(uint64_t bytes);
  // Counts one file done; unknown totals grow with what is done.
  void AddFile();
  // Clears the line; nothing is drawn afterwards.
  void Finish();

  // Is a line being drawn?
  bool Shown() const { return Active; }

  // The line for the figures given (no redraw, no control characters): what a test
  // compares. `seconds` is the time since the start.
  static std::string Line(uint64_t bytes, uint64_t totalBytes, uint32_t files, uint32_t totalFiles, double seconds);

 private:
  void Draw();

  FILE* Out;
  bool Active;
  uint64_t TotalBytes;
  uint32_t TotalFiles;
  uint64_t Bytes = 0;
  uint32_t Files = 0;
  std::chrono::steady_clock::time_point Start;
  std::chrono::steady_clock::time_point LastDrawn;
};
