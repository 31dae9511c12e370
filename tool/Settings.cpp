#include "tool/Settings.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <string>

#ifndef DICOMTK_INSTALLED_DICTIONARY
#define DICOMTK_INSTALLED_DICTIONARY "../share/dicomtk/dd.txt"
#endif

char LocalAE[20] = "none";
char RemoteAE[20] = "none";
int LocalAEGiven = 0;
int RemoteAEGiven = 0;
char ListenPort[20] = "10004";
const char kDefaultDirectoryText[] = ".\\";
char DirectoryText[128] = ".\\";
char PText[64] = "";
int DirectoryGiven = 0;
char DestinationFile[256] = "";
int ThreadPerObject = 0;
int ReturnTraceLevel = 0;
int ServerConcurrency = kDefaultServerConcurrency;
int ConventionalExits = 0;
std::vector<std::string> QueryKeys;
OutputFormat DataSetFormat = OutputFormat::kClassic;

namespace {

struct FormatName {
  OutputFormat format;
  const char* name;
};
const FormatName kFormatNames[] = {
    {OutputFormat::kClassic, "classic"},
    {OutputFormat::kText, "text"},
    {OutputFormat::kJson, "json"},
};

}  // namespace

const char* OutputFormatName(OutputFormat format) {
  for (const FormatName& f : kFormatNames)
    if (f.format == format) return f.name;
  return "";
}

bool OutputFormatNamed(const char* name, OutputFormat& format) {
  for (const FormatName& f : kFormatNames)
    if (strcasecmp(f.name, name) == 0) {
      format = f.format;
      return true;
    }
  return false;
}

std::string StorageFolder() {
  // The base default is a folder of the tool's first platform, and means "here".
  if (DirectoryText[0] == 0 || std::string(DirectoryText) == kDefaultDirectoryText) return ".";
  return DirectoryText;
}

RTC GlobalDictionary(1, nullptr);

namespace {

// The folder of the running executable with a trailing slash, or "" when unknown.
std::string ExecutableFolder(const char* argv0) {
  std::string path;
  char link[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  if (n > 0 && static_cast<size_t>(n) < sizeof link)
    path.assign(link, static_cast<size_t>(n));
  else if (argv0)
    path = argv0;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

}  // namespace

int LoadToolDictionary(const char* argv0) {
  if (GlobalDictionary.LoadDictionary("dd.txt")) return 1;
  // Started elsewhere: the build keeps a copy beside the tool, an install one in its
  // data folder, so element names show wherever the tool runs.
  std::string folder = ExecutableFolder(argv0);
  if (folder.empty()) return 0;
  if (GlobalDictionary.LoadDictionary((folder + "dd.txt").c_str())) return 1;
  return GlobalDictionary.LoadDictionary((folder + DICOMTK_INSTALLED_DICTIONARY).c_str());
}
