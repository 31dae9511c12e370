#pragma once
// Fixture and scratch files for the dictionary tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/RTC.h"

inline std::string Fixture(const char* name) { return std::string(DICOMTK_TEST_DATA "/dictionary/") + name; }

// A path in the test's scratch folder, unique to this process and removed at its exit.
inline std::string Scratch(const std::string& name) {
  struct Removed {
    std::vector<std::string> Paths;
    ~Removed() {
      for (const std::string& p : Paths) std::remove(p.c_str());
    }
  };
  static Removed atExit;
  std::string path = ::testing::TempDir() + "dict-" + std::to_string(getpid()) + "-" + name;
  atExit.Paths.push_back(path);
  return path;
}

inline std::string WriteFile(const std::string& name, const std::string& bytes) {
  std::string path = Scratch(name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

inline std::string ReadFile(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// What LookupTag gives for a tag: its VR code and keyword.
struct Lookup {
  Lookup(uint16_t vr, std::string keyword) : VRCode(vr), Keyword(std::move(keyword)) {}
  Lookup(const RTC& dictionary, uint32_t tag) {
    char text[256] = "garbage";
    VRCode = dictionary.LookupTag(uint16_t(tag >> 16), uint16_t(tag), text, sizeof text);
    Keyword = text;
  }
  bool operator==(const Lookup& o) const { return VRCode == o.VRCode && Keyword == o.Keyword; }
  uint16_t VRCode = 0;
  std::string Keyword;
};
inline std::ostream& operator<<(std::ostream& os, const Lookup& l) {
  return os << char(l.VRCode >> 8) << char(l.VRCode & 0xFF) << " \"" << l.Keyword << "\"";
}

// A tag and what its lookup must give.
struct TagLookup {
  uint32_t Tag;
  Lookup Expected;
};
