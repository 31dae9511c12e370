#include "tool/ExitStatus.h"

#include <atomic>

namespace {

// No note yet.
constexpr int kNone = -1;

// Higher is graver.
int Gravity(Outcome outcome) {
  switch (outcome) {
    case Outcome::Success: return 0;
    case Outcome::LocalFile: return 1;
    case Outcome::Refused: return 2;
    case Outcome::ConnectionFailed: return 3;
    case Outcome::BadCommandLine: return 4;
  }
  return 0;
}

std::atomic<int> Noted{kNone};

}  // namespace

bool IsWarningStatus(unsigned status) { return status == 0x0001 || (status & 0xF000) == 0xB000; }

Outcome StatusOutcome(unsigned status) {
  return status == 0 || IsWarningStatus(status) ? Outcome::Success : Outcome::Refused;
}

void NoteOutcome(Outcome outcome) {
  int value = static_cast<int>(outcome);
  int held = Noted.load();
  while (held == kNone || Gravity(static_cast<Outcome>(held)) < Gravity(outcome)) {
    if (Noted.compare_exchange_weak(held, value)) return;
  }
}

void ClearOutcome() { Noted.store(kNone); }

bool OutcomeNoted() { return Noted.load() != kNone; }

Outcome NotedOutcome() {
  int held = Noted.load();
  return held == kNone ? Outcome::Success : static_cast<Outcome>(held);
}
