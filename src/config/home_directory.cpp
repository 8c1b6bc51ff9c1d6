// Where the program and its configuration files live: TSE, else the
// directory of the program file on the search path, or the real program
// file's, or, when the user may not write there, the user's own.
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/dos.h"
#include "platform/user_config.h"
#include "screen/boxes.h"

namespace {

const std::string kNoHomeMessage =
    " SET TSE=<PATH> Not found, Read the Documentation for details! ";
const std::string kNotFound = "*";
// The directory of the user's own configuration files, in the XDG base.
const std::string kUserConfigName = "tarvex";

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
  // The root directory gives "", which the caller turns into "/".
  for (const std::string& dir : candidates) {
    if (ProgramFileFound(dir)) return Normalise(dir);
  }
  return kNotFound;
}

bool ConfigFilePresent(const std::string& name) {
  platform::DosFile file;
  if (name.empty() || !platform::FileOpen(file, name, platform::OpenMode::ReadOnly)) return false;
  platform::FileClose(file);
  return true;
}

HomeChoice LocateHome(const std::string& port_digit) {
  // TSE is taken as the user wrote it; a trailing '/' gives a doubled one.
  const std::string tse = platform::GetEnv("TSE");
  if (!tse.empty()) return {tse + "/", false};
  const std::string found = SearchPathForProgram();
  if (found == kNotFound) FatalBox(kNoHomeMessage, "");
  const std::string config = MakeConfigFileName("", port_digit);
  const std::string dir = found + "/";
  if (ConfigFilePresent(dir + config)) return {dir, false};
  // A program reached through links (bin/tarvex into lib/tarvex/) has its
  // home with the real program file.
  std::string real = platform::RealFileName(dir + kProgramFileName);
  real = real.empty() ? dir : real.substr(0, real.rfind('/') + 1);
  if (ConfigFilePresent(real + config) || platform::IsWritableDirectory(real)) return {real, false};
  // A shared install: each user keeps a configuration of their own.
  const std::string base = platform::UserConfigBase();
  std::string error;
  if (!platform::MakeUserConfigDirectory(base, kUserConfigName, error)) {
    FatalBox(" No home directory of your own: " + error + "; set TSE to one ", "");
  }
  return {base + "/" + kUserConfigName + "/", true};
}

std::string FindHomeDirectory(const std::string& port_digit) {
  return LocateHome(port_digit).directory;
}

std::string MakeConfigFileName(const std::string& home, const std::string& port_digit) {
  return home + "TARVEX" + port_digit + ".PRM";
}
