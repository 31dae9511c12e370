#pragma once
// The archive's move destinations: a text file of lines "TITLE HOST PORT", blank lines
// and '#' comments allowed.

#include <string>
#include <vector>

struct MoveDestination {
  std::string Title, Host, Port;
};

// Reads the file into `destinations`. False for a file that cannot be read or a line
// that is not three words (a title of at most 16 characters), with `error` naming the
// file and the line.
bool ReadMoveDestinations(const std::string& file, std::vector<MoveDestination>& destinations, std::string& error);

// The destination of that title, or none.
const MoveDestination* FindMoveDestination(const std::vector<MoveDestination>& destinations, const std::string& title);
