#pragma once
// A progress line for long transfers: bytes, files, rate and time left, redrawn in place
// on standard error at most a few times a second. It shows only when standard error is
// a terminal and the work is more than a few megabytes, so logs and pipes see nothing of
// it. Several threads may report to one Progress, as the associations of a server do to
// the process's one line.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class Progress {
 public:
  // Work of more bytes than this shows a line.
  static constexpr uint64_t kShownAbove = 4u << 20;
  // A pause this long in work of unknown size starts its rate anew.
  static constexpr std::chrono::seconds kPause{5};

  // `totalBytes` and `totalFiles` are what the work will come to (0 when not known);
  // `out` is where the line goes (standard error; tests give a file of their own with
  // `force` set, since it is no terminal). Work of unknown size, as a server receives,
  // shows once more than kShownAbove bytes are done, with no time left; its rate is that
  // of the work since the last pause of more than kPause.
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
  // Clears the line for a message of its own to be printed; the next redraw brings it
  // back.
  void Clear();

  // Is a line being drawn?
  bool Shown();

  // The line for the figures given (no redraw, no control characters): what a test
  // compares. `totalBytes` 0 is work of unknown size. The rate is `timedBytes` (all
  // bytes when larger) over `seconds`.
  static std::string Line(uint64_t bytes, uint64_t totalBytes, uint32_t files, uint32_t totalFiles, double seconds,
                          uint64_t timedBytes = UINT64_MAX);

 private:
  // With Lock held.
  void Draw(std::chrono::steady_clock::time_point now);

  std::mutex Lock;
  FILE* Out;
  // May a line be drawn at all (a terminal, or forced; not finished)?
  bool Eligible;
  bool Active;
  const bool SizeKnown;
  uint64_t TotalBytes;
  uint32_t TotalFiles;
  uint64_t Bytes = 0;
  uint32_t Files = 0;
  // Where the rate is measured from, and the bytes done before it.
  std::chrono::steady_clock::time_point Start;
  uint64_t BytesBeforeStart = 0;
  std::chrono::steady_clock::time_point LastDrawn;
  std::chrono::steady_clock::time_point LastWork;
};
