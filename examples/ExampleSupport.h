#pragma once
// What the example programs share: their command-line options, the listening socket of
// the servers, the data dictionary, and the toolkit's reports printed as lines.

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/ReportError.h"
#include "dictionary/RTC.h"
#include "net/Socket.h"

#ifndef DICOMTK_DICTIONARY_FILE
#define DICOMTK_DICTIONARY_FILE "dd.txt"
#endif

namespace example {

// Options of the form "-x VALUE" (those named in `valued`, which may repeat) and
// "--flag" (those named in `flags`), then positional arguments.
struct Options {
  std::vector<std::string> Positional;
  std::map<std::string, std::vector<std::string>> Values;
  std::set<std::string> Flags;
  std::string Error;

  bool Has(const std::string& name) const { return Values.count(name) || Flags.count(name); }
  // The last value given for an option, or `fallback`.
  std::string Value(const std::string& name, const std::string& fallback = "") const {
    auto found = Values.find(name);
    return found == Values.end() ? fallback : found->second.back();
  }
  std::vector<std::string> All(const std::string& name) const {
    auto found = Values.find(name);
    return found == Values.end() ? std::vector<std::string>() : found->second;
  }
};

inline Options ParseOptions(int argc, char** argv, const std::set<std::string>& valued,
                            const std::set<std::string>& flags) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (valued.count(a)) {
      if (i + 1 >= argc) {
        options.Error = "option " + a + " needs a value";
        break;
      }
      options.Values[a].push_back(argv[++i]);
    } else if (flags.count(a)) {
      options.Flags.insert(a);
    } else if (a.size() > 1 && a[0] == '-') {
      options.Error = "unknown option " + a;
      break;
    } else {
      options.Positional.push_back(a);
    }
  }
  return options;
}

// A count option: a decimal number of at least 0.
inline bool ParseCount(const std::string& text, long& count) {
  char* end = nullptr;
  count = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == 0 && count >= 0;
}

// Listens on an IPv4 address and a port and says so on standard output; the listening
// handle (the caller's from then on), or 0, said on standard error, when the address is
// not one or the port cannot be bound.
inline int OpenListener(const char* program, const std::string& address, const std::string& port) {
  in_addr bound{};
  Socket listening;
  if (inet_pton(AF_INET, address.c_str(), &bound) == 1) {
    listening.ListenAddress = bound.s_addr;
    if (listening.Listen(port.c_str())) {
      std::printf("listening on %s port %s\n", address.c_str(), port.c_str());
      std::fflush(stdout);
      return listening.ReleaseListener();
    }
  }
  std::fprintf(stderr, "%s: cannot listen on %s port %s\n", program, address.c_str(), port.c_str());
  return 0;
}

// Says what is wrong with a command line and how it goes; the exit status for it.
inline int UsageError(const char* program, const Options& options, const char* usage) {
  if (!options.Error.empty()) std::fprintf(stderr, "%s: %s\n", program, options.Error.c_str());
  std::fputs(usage, stderr);
  return 2;
}

// The name every report line starts with.
inline std::string& ReportPrefix() {
  static std::string prefix;
  return prefix;
}

inline void PrintReport(int level, const char* format, int number) {
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format ? format : "", number);
#pragma GCC diagnostic pop
  // Reports that end their own lines keep them.
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::fprintf(stderr, "%s: report %d: %s\n", ReportPrefix().c_str(), level, line.c_str());
}

// Prints every report of the toolkit to standard error, one line each.
inline void PrintReports(const char* program) {
  ReportPrefix() = program;
  SetErrorHook(PrintReport);
}

// Loads the dictionary named by `file`, or else the one installed with the toolkit.
inline bool LoadDictionary(RTC& dictionary, const std::string& file) {
  return dictionary.LoadDictionary(file.empty() ? DICOMTK_DICTIONARY_FILE : file.c_str()) != 0;
}

}  // namespace example
