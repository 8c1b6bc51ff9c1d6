// Where the program and its configuration files live: TSE, else the
// directory of the program file on the search path.
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/dos.h"
#include "screen/boxes.h"

namespace {

const std::string kNoHomeMessage =
    " SET TSE=<PATH> Not found, Read the Documentation for details! ";
const std::string kNotFound = "*";

// The directory with "." and ".." taken out, as the full path name of the
// found file would read; no trailing '/'.
std::string Normalise(const std::string& absolute) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result;
}

// A search-path entry as a directory name ending in '/'; an empty entry
// is the current directory, as the shell takes it.
std::string EntryDirectory(const std::string& entry) {
  if (entry.empty()) return platform::CurrentDirectory();
  std::string dir = entry;
  if (dir.back() != '/') dir += '/';
  if (dir.front() != '/') dir = platform::CurrentDirectory() + dir;
  return dir;
}

}  // namespace

bool ProgramFileFound(const std::string& directory) {
  return platform::IsExecutableFile(directory + kProgramFileName);
}

std::string SearchPathForProgram() {
  std::vector<std::string> candidates{platform::CurrentDirectory()};
  const std::string path = platform::GetEnv("PATH");
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    candidates.push_back(EntryDirectory(path.substr(start, end - start)));
    start = end + 1;
  }
  for (const std::string& dir : candidates) {
    if (!ProgramFileFound(dir)) continue;
    // A program reached through links (bin/tarvex into lib/tarvex/) has its
    // home with the real program file. The root directory gives "", which
    // the caller turns into "/".
    const std::string real = platform::RealFileName(dir + kProgramFileName);
    if (real.empty()) return Normalise(dir);
    return real.substr(0, real.rfind('/'));
  }
  return kNotFound;
}

std::string FindHomeDirectory() {
  // TSE is taken as the user wrote it; a trailing '/' gives a doubled one.
  const std::string tse = platform::GetEnv("TSE");
  if (!tse.empty()) return tse + "/";
  const std::string dir = SearchPathForProgram();
  if (dir != kNotFound) return dir + "/";
  FatalBox(kNoHomeMessage, "");
}

std::string MakeConfigFileName(const std::string& home, const std::string& port_digit) {
  return home + "TARVEX" + port_digit + ".PRM";
}
