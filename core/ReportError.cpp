#include "core/ReportError.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<ErrorHook> g_hook{nullptr};
}

void SetErrorHook(ErrorHook hook) { g_hook.store(hook); }

int ReportError(int level, const char* format, int number) {
  if (ErrorHook hook = g_hook.load()) {
    hook(level, format, number);
    return 1;
  }
  // One write per report, so that lines from several threads do not interleave.
  char text[1024];
  std::memcpy(text, "DICOM ERROR ", 12);  // NOLINT(bugprone-not-null-terminated-result): snprintf ends it
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(text + 12, sizeof text - 12, format ? format : "", number);
#pragma GCC diagnostic pop
  if (n < 0) n = 0;
  size_t total = 12 + (static_cast<size_t>(n) < sizeof text - 12 ? static_cast<size_t>(n) : sizeof text - 13);
  std::fwrite(text, 1, total, stdout);
  std::fflush(stdout);
  return 0;
}
