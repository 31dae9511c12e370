#pragma once
// Helpers shared by the core tests: byte views of values and a recorder for the error
// report.

#include <cstring>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/ReportError.h"
#include "core/VR.h"

using Bytes = std::vector<unsigned char>;

inline Bytes ValueOf(const VR* v) {
  if (!v || !v->Data) return {};
  const unsigned char* b = static_cast<const unsigned char*>(v->Data);
  return Bytes(b, b + v->Length);
}

inline std::string TextOf(const VR* v) {
  Bytes b = ValueOf(v);
  return std::string(b.begin(), b.end());
}

// An owned element holding exactly these bytes (any length, odd included).
inline VR* ElementOf(uint16_t group, uint16_t element, const std::string& value) {
  unsigned char* bytes = value.empty() ? nullptr : new unsigned char[value.size()];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a value has no terminator
  if (bytes) std::memcpy(bytes, value.data(), value.size());
  return new VR(group, element, static_cast<uint32_t>(value.size()), bytes);
}

// Collects reports while it lives, instead of printing them.
class ReportRecorder {
 public:
  struct Report {
    int Level;
    std::string Format;
    int Number;
  };
  ReportRecorder() {
    Reports().clear();
    SetErrorHook(&Record);
  }
  ~ReportRecorder() { SetErrorHook(nullptr); }
  static std::vector<Report>& Reports() {
    static std::vector<Report> reports;
    return reports;
  }

 private:
  static void Record(int level, const char* format, int number) { Reports().push_back({level, format, number}); }
};

// An item object that counts its destructions.
class CountedItem : public DICOMDataObject {
 public:
  explicit CountedItem(int* destroyed) : Destroyed(destroyed) {}
  ~CountedItem() override { ++*Destroyed; }
  int* Destroyed;
};
