/*
 * Reads the move destinations line by line from a text file and looks them up by exact title.
 */
#include "archive/MoveDestinations.h"

#include <fstream>
#include <sstream>

namespace {
constexpr size_t kMaxTitle = 16;
}

bool ReadMoveDestinations(const std::string& file, std::vector<MoveDestination>& destinations, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = file + ": cannot be read";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    size_t hash = line.find('#');
    // The comment is cut first, so a line holding only a comment counts as blank below.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    MoveDestination d;
    std::string extra;
    if (!(words >> d.Title)) continue;
    // A fourth word is refused as firmly as a missing one. Destinations from earlier lines stay in
    // the list when a later line fails.
    if (!(words >> d.Host >> d.Port) || (words >> extra) || d.Title.size() > kMaxTitle) {
      error = file + ":" + std::to_string(number) + ": expected TITLE HOST PORT";
      return false;
    }
    destinations.push_back(d);
  }
  return true;
}

const MoveDestination* FindMoveDestination(const std::vector<MoveDestination>& destinations, const std::string& title) {
  // With duplicate titles the first wins. The pointer is good only while the vector is unchanged.
  for (const MoveDestination& d : destinations)
    if (d.Title == title) return &d;
  return nullptr;
}
