/*
 * Holds the process's outcome in one atomic integer that only a graver outcome may replace, so
 * notes from several threads need no lock.
 */
#include "tool/ExitStatus.h"

#include <atomic>

namespace {

// No note yet.
constexpr int kNone = -1;

// Higher is graver.
int Gravity(Outcome outcome) {
  // The ranks differ from the enum's values: kBadCommandLine is 2 there but ranks 4, above
  // kLocalFile.
  switch (outcome) {
    case Outcome::kSuccess:
      return 0;
    case Outcome::kLocalFile:
      return 1;
    case Outcome::kRefused:
      return 2;
    case Outcome::kConnectionFailed:
      return 3;
    case Outcome::kBadCommandLine:
      return 4;
  }
  return 0;
}

std::atomic<int> Noted{kNone};

}  // namespace

bool IsWarningStatus(unsigned status) { return status == 0x0001 || (status & 0xF000) == 0xB000; }

Outcome StatusOutcome(unsigned status) {
  return status == 0 || IsWarningStatus(status) ? Outcome::kSuccess : Outcome::kRefused;
}

void NoteOutcome(Outcome outcome) {
  int value = static_cast<int>(outcome);
  int held = Noted.load();
  // A failed exchange reloads held, so the gravity is compared again with another thread's note;
  // an equal one stays.
  while (held == kNone || Gravity(static_cast<Outcome>(held)) < Gravity(outcome)) {
    if (Noted.compare_exchange_weak(held, value)) return;
  }
}

void ClearOutcome() { Noted.store(kNone); }

bool OutcomeNoted() { return Noted.load() != kNone; }

Outcome NotedOutcome() {
  int held = Noted.load();
  return held == kNone ? Outcome::kSuccess : static_cast<Outcome>(held);
}
