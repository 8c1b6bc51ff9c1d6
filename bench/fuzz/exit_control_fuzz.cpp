// The exit control file TARVEX1.CTL as the exit-information step reads it
// at the end of a run: the real exit chain (the step installed in front of
// the harness's handler, then Halt), with TSE naming a scratch home
// directory.
//
// The fuzz bytes are the whole file. Checked against the file's rules read
// here ("#" comments, lines of up to 255 characters, the 7th character of
// the last "EXITC=" line, "0" turning the block off): EXITCODE.INF holds
// one whole block exactly when the switch is not "0", and the chain goes
// on to the next handler either way.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "logs/exit_info.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "screen/scr.h"

namespace {

std::string g_home;  // ends with '/'
constexpr int kExitCode = 1;

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end == std::string::npos && line == "\x1A") break;
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string ExpectedSwitch(const std::vector<std::string>& lines) {
  std::string value;
  for (std::string line : lines) {
    line.resize(std::min<size_t>(line.size(), 255));
    if (!line.empty() && line[0] == '#') continue;
    if (line.rfind("EXITC=", 0) == 0) value = line.substr(6, 1);
  }
  return value;
}

bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = fuzz::ScratchDir("exit_control");
  std::string tse = g_home;
  tse.pop_back();
  setenv("TSE", tse.c_str(), 1);
  unsetenv("TRLOG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteFile(g_home + "TARVEX1.CTL", data, size);
  const std::string info = g_home + "EXITCODE.INF";
  unlink(info.c_str());
  const std::string expected = ExpectedSwitch(Lines(data, size));
  fuzz::Check(ReadExitSwitch(g_home + "TARVEX1.CTL") == expected, "the EXITC= switch");

  platform::SetCommandLine({"tarvex", "S", "-P1", "-B38400", "A.ZIP"});
  platform::SetVideoMode(3);
  platform::VideoReset();
  ScrReset();
  fuzz::HaltReturns();
  InstallExitInfo();
  int code = -1;
  try {
    platform::Halt(kExitCode);
  } catch (const fuzz::Halted& halted) {
    code = halted.code;
  }
  fuzz::Check(code == kExitCode, "the chain reaches the next handler with the exit code");
  fuzz::Check(platform::ExitProc == nullptr, "the chain is done");

  std::string text;
  const bool written = ReadWhole(info, text);
  fuzz::Check(written == (expected != "0"), "a block exactly when the switch is not 0");
  if (written) {
    fuzz::Check(text.rfind("Tarvex ExitCode Information\r\n", 0) == 0, "the block's first line");
    fuzz::Check(text.find("\r\nExitCode  = 1\r\n") != std::string::npos, "the exit code line");
    fuzz::Check(text.size() > 5 && text.compare(text.size() - 5, 5, "   \r\n") == 0,
                "the block's last line");
  }
  return 0;
}
