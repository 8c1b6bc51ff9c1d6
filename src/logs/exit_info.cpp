// The exit-information step: the first exit handler of the chain, which
// appends one block to EXITCODE.INF and hands over to the handler before it.
#include "logs/exit_info.h"

#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/dos.h"
#include "platform/exit_reason.h"
#include "platform/text_lines.h"
#include "screen/boxes.h"
#include "screen/scr.h"

namespace {

platform::ExitHandler g_previous = nullptr;

const std::string kNoPortMessage =
    " Can NOT create ExitCode.Inf file, Skip request to create one! ";
const std::string kNoPortTitle = " Internal Error ";
const std::string kSwitchKey = "EXITC=";
constexpr size_t kMaxControlLine = 255;
// The runtime's file-open mode: read and write, never changed here.
constexpr int kFileMode = 2;
// Nothing in the program seeds or draws random numbers.
constexpr int32_t kRandSeed = 0;

bool IsPortOption(const std::string& parameter) {
  const std::string head = parameter.substr(0, 2);
  return head == "-P" || head == "-p";
}

// The home directory; a fatal box on the way must still reach the rest of
// the chain, so the previous handler stands in ExitProc while it is found.
std::string HomeForBlock(const std::string& port_digit) {
  platform::ExitProc = g_previous;
  const std::string home = FindHomeDirectory(port_digit);
  platform::ExitProc = nullptr;
  return home;
}

// A name another user may have planted in a shared home (a link, a FIFO,
// a file with other names) is not written; the end of the run says so.
void TellRefused(const std::string& name) {
  if (const char* kind = platform::RefusedNameKind()) {
    platform::AddExitNotice(name + " is " + kind + ": the exit information is not written");
  }
}

// Lines 1 to 11; false when the file cannot be opened, and then nothing is written.
bool WriteBlockHead(const std::string& name) {
  const platform::ProcessFigures figures = platform::ReadProcessFigures();
  const std::string head = std::string("Tarvex ExitCode Information\r\n") +
                           "---------------------------\r\n" +
                           "Memavail  = " + std::to_string(figures.free_memory) + " bytes\r\n" +
                           "Maxavail  = " + std::to_string(figures.largest_block) + " bytes\r\n";
  platform::DosFile file;
  // A read-only EXITCODE.INF is not written, as under DOS, even by root.
  if (platform::IsReadOnlyFile(name)) return false;
  if (!platform::FileAppendOpen(file, name)) {
    TellRefused(name);
    return false;
  }
  platform::FileWrite(file, head.data(), static_cast<uint32_t>(head.size()));
  platform::FileClose(file);
  int stack_mark = 0;
  const auto stack_pointer = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&stack_mark));
  WriteWordLine("PrefixSeg = ", figures.program_segment, name);
  WriteWordLine("CSeg      = ", figures.code_segment, name);
  WriteWordLine("DSeg      = ", figures.data_segment, name);
  WriteWordLine("SSeg      = ", figures.stack_segment, name);
  WriteWordLine("SPtr      = ", stack_pointer, name);
  WritePointerLine("ExitProc  = ", reinterpret_cast<const void*>(platform::ExitProc), name);
  WritePointerLine("ErrorAddr = ", platform::ErrorAddr, name);
  return true;
}

std::string BlockTail() {
  return "ExitCode  = " + std::to_string(static_cast<int16_t>(platform::ExitCode & 0xFFFF)) +
         "\r\n" + "RandSeed  = " + std::to_string(kRandSeed) + "\r\n" +
         "FileMode  = " + std::to_string(kFileMode) + "\r\n";
}

}  // namespace

std::string ReadExitSwitch(const std::string& control_file_name) {
  std::string value;
  platform::TextLines file;
  if (!file.Open(control_file_name, kMaxControlLine)) return value;
  std::string line;
  while (file.Next(line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.compare(0, kSwitchKey.size(), kSwitchKey) == 0) value = line.substr(6, 1);
  }
  return value;
}

void InstallExitInfo() {
  g_previous = platform::ExitProc;
  platform::ExitProc = WriteExitInfo;
}

void WriteExitInfo() {
  const std::string parameter = platform::ParamStr(2);
  if (parameter.empty()) {
    platform::ExitProc = g_previous;
    return;
  }
  if (!IsPortOption(parameter)) {
    platform::ExitProc = g_previous;
    ScrClear();
    FatalBox(kNoPortMessage, kNoPortTitle);
  }
  const std::string digit = parameter.substr(2, 1);
  const std::string home = HomeForBlock(digit);
  if (ReadExitSwitch(home + "TARVEX" + digit + ".CTL") == "0") {
    platform::ExitProc = g_previous;
    return;
  }
  const std::string name = home + "EXITCODE.INF";
  platform::DosFile file;
  const bool open = WriteBlockHead(name) && platform::FileAppendOpen(file, name);
  if (open) {
    const std::string tail = BlockTail();
    platform::FileWrite(file, tail.data(), static_cast<uint32_t>(tail.size()));
  }
  platform::ExitProc = g_previous;
  if (open) {
    platform::FileWrite(file, "   \r\n", 5);
    platform::FileClose(file);
  }
}
