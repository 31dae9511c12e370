#pragma once
// What a run came to, in the words of the conventional exit statuses (-x): the modes
// note what happened as it happens, and the entry point turns the gravest note into the
// process exit code. Without -x the notes are kept but not used.

enum class Outcome : int {
  kSuccess = 0,
  kRefused = 1,  // the peer refused the association or answered a failure status
  kBadCommandLine = 2,
  kConnectionFailed = 3,  // no connection, or the association broke or spoke nonsense
  kLocalFile = 4,         // a local file could not be read or written
};

// A DIMSE status the peer answered: success and the warnings (0001, Bxxx) are
// Success, anything else Refused.
Outcome StatusOutcome(unsigned status);
// Is the status one of the warnings?
bool IsWarningStatus(unsigned status);

// Keeps the gravest outcome noted so far: a bad command line, then a connection
// failure, a refusal, a local file, success. Safe from any thread.
void NoteOutcome(Outcome outcome);
// Forgets every note (before a run).
void ClearOutcome();
// Was anything noted since the last ClearOutcome?
bool OutcomeNoted();
// The gravest outcome noted; Success when none was.
Outcome NotedOutcome();
