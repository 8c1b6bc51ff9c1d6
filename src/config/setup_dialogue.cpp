// The question dialogue of the setup: creates TARVEXn.PRM anew and writes
// one commented block per answer.
#include <string>
#include <string_view>

#include "config/setup.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "screen/version.h"
#include "state/run_values.h"

namespace {

enum class Translation { AsTyped, YesNo, LockedRate, TrueFalse, UnitLetter };
enum class Block { Standard, FifoAnswer, VerifyAndFifo };

struct Question {
  int row;
  const char* hint;
  const char* prompt;
  const char* empty_answer;
  Translation translation;
  Block block;
  const char* comment;
  const char* key;
};

const Question kQuestions[] = {
    {6, " I/O Buffer means the size from the Async Buffer Default=4096 ",
     "I/O Buffer Size in bytes  [ Press ENTER for Default ].....>", "0", Translation::AsTyped,
     Block::Standard, "# RBUFF means the Async Buffer Size in bytes, 1024,2048,4096 e.c", "RBUFF="},
    {7, " If you have a High Speed Modem enter the Max. Speed here ",
     "Locked Rate in Bits Per Second [ Press ENTER = NON ]......>", "0", Translation::LockedRate,
     Block::Standard, "# LCK Means the DTE rate or Locked rate, 0=NOT LOCKED -B used! ", "LCK="},
    {8, " Write Buffer can hold 32 KB, but it can lead to loss of data ",
     "Enable W_Buffer [ 32 Kb -- Default = OFF ] y/N............>", "0", Translation::YesNo,
     Block::Standard, "# TBDSK means Tarvex Disk buffer [ 1=ON AND 0=OFF ].           ", "TBDSK="},
    {10, " Enable FIFO Buffers Active, Do NOT use this if you have NO FIFO\"S!    ",
     "Use Fifo Buffers [ 16550A..] Only Y/N.....................>", "0", Translation::YesNo,
     Block::FifoAnswer, "", ""},
    {11, "Set Verification ON, DOS will verify for proper read/write operations",
     "Set Write/Read Verification Y=ON N=OFF [ Default=ON ].....>", "1", Translation::YesNo,
     Block::VerifyAndFifo,
     "# Set Verification ON, DOS will verify for proper read/write operations", "DOS_VER="},
    {12, " BIOS screen writes are disabled, but under multitaskers answer >Y ",
     "Use BIOS Screen writes, y/N [ Default = No ]..............>", "FALSE", Translation::TrueFalse,
     Block::Standard, "# BIOS, if FALSE Direct Screen writes are used, TRUE=BIOS    ", "BIOS="},
    {13, " If you answer Y here Tarvex will Drop the connection afterwards. ",
     "Drop the connection after Transfer (DTR) y/N..............>", "0", Translation::YesNo,
     Block::Standard, "# DTR_OFF IF this is 1 Tarvex will Disconnect afterwards, 0=NOT (Default) ",
     "DTR_OFF="},
    {14, " How many times should Tarvex try to get a handshake ? ",
     "Header Retry Counter, Sender only [ Default = 12 ]........>", "12", Translation::AsTyped,
     Block::Standard, "# HEADER_RETRY_COUNTER means how many times a header should be transfered ",
     "HEADER_RETRY_COUNTER="},
    {15, " If used Tarvex will Press Enter for you on a BBS system. ",
     "Use BBS Start mode [ OFF=NOT ON=NORMAL SE=NORMAL & SE ]...>", "OFF", Translation::AsTyped,
     Block::Standard, "# USE_BBS_START_MODE - means send CR/LF=ON or S+CR/LF=S or OFF=Nothing!   ",
     "USE_BBS_START_MODE="},
    {16, " You can use a default download path, Command line will be ignored ",
     "Default Download Path, or Press [ RETURN ] for NON........>", "NON", Translation::AsTyped,
     Block::Standard, "# DOWNLOAD_PATH IF used it will overide the parameter D/L Path!           ",
     "DOWNLOAD_PATH="},
    {17, " Display Speed in: Characters/second or % or Bits/second, [%=Default]",
     "CPS display unit E)fficiency in % or C)ps or B)ps.........>", "E", Translation::UnitLetter,
     Block::Standard, "# CALC_THROUGPUT Show in C=CPS or B=BPS or E=EFF in % (Default)!          ",
     "CALC_THROUGHPUT="},
    {18, " Press Return for DEFAULT, or enter another SubpacketSize.",
     "Define SubSize 128,256,512,1024,2048,4096 [ 4096=Default ]>", "0", Translation::AsTyped,
     Block::Standard, "# USER_BLKSIZE_DEF=nnnn the subpacketSize 0 = 4096 (Default)!          ",
     "USER_BLKSIZE_DEF="},
};

constexpr int kVoiceChatRow = 19;
const std::string kVoiceChatHint = " The MVQ voice chat finds the SoundBlaster card by itself! ";
constexpr std::string_view kVoiceChatPrompt =
    "Enable the DMA SoundBlaster voice chat (MVQ) y/N..........>";
static_assert(kVoiceChatPrompt.size() == 59);
constexpr int kVoiceChatStateColumn = 60;

constexpr int kHardwareRow = 20;
const std::string kHardwareHint =
    " If Yes, you can change IRQ line, Base Address e.c!                   ";

const std::string kRule =
    "# ===============================================================================";
const std::string kEndLine =
    "# ----------------------------- End CFG File ------------------------";
const std::string kClosedHint = " File closed, Press any key to Proceed.                ";
const std::string kSetupTitle = " Tarvex Setup ";
constexpr uint32_t kKeyPollMs = 20;

// The file being written, under a temporary name beside the real one until
// the last answer is in: a transfer that starts meanwhile reads the earlier
// file, and a setup broken off leaves that file as it was. A write that
// fails ends the run with a box that names the file, not with a bare error
// number.
struct SetupFile {
  platform::DosFile file;
  std::string name;
};
SetupFile g_out;

void DropPartialFile() {
  const std::string partial = g_out.file.path;
  platform::FileClose(g_out.file);
  if (!partial.empty()) platform::FileErase(partial);
  g_out.file.path.clear();
}

[[noreturn]] void CannotWrite() {
  const int error = platform::LastDosError();
  DropPartialFile();
  // An installed home belongs to root: TSE names one the user can write.
  FatalBox(" Can NOT write " + g_out.name + " (error " + std::to_string(error) +
               "): the home directory is not writable, set TSE to one that is ",
           kSetupTitle);
}

void Put(const std::string& line) {
  const std::string text = line + "\r\n";
  if (!platform::FileWrite(g_out.file, text.data(), static_cast<uint32_t>(text.size()))) {
    CannotWrite();
  }
}

bool Is(const std::string& answer, const char* upper, const char* lower) {
  return answer == upper || answer == lower;
}

std::string Translate(const std::string& answer, Translation translation) {
  switch (translation) {
    case Translation::AsTyped:
      break;
    case Translation::YesNo:
      if (Is(answer, "N", "n")) return "0";
      if (Is(answer, "Y", "y")) return "1";
      break;
    case Translation::LockedRate:
      if (Is(answer, "NON", "non")) return "0";
      break;
    case Translation::TrueFalse:
      if (Is(answer, "N", "n")) return "FALSE";
      if (Is(answer, "Y", "y")) return "TRUE";
      break;
    case Translation::UnitLetter:
      if (answer == "b") return "B";
      if (answer == "e") return "E";
      if (answer == "c") return "C";
      break;
  }
  return answer;
}

std::string AskAt(int row, const std::string& prompt, const std::string& empty_answer) {
  ScrGoto(1, row);
  ScrWrite(prompt);
  std::string answer = ReadAnswer();
  if (answer.empty()) answer = empty_answer;
  return answer;
}

void PutSetting(const std::string& key, const std::string& answer) {
  Put(key + answer);
  Put("#");
}

void WriteHeader(const std::string& digit) {
  Put("#");
  Put(kRule);
  Put("#");
  Put("#          TARVEX" + digit + ".PRM, Configuration file for Tarvex Version " + kVersionText);
  Put("#        This file was created by Tarvex Version " + kVersionText + " as TARVEX" + digit +
      ".PRM ");
  Put("#");
  Put(kRule);
  Put("#");
  Put("#");
  Put("# DO NOT CHANGE THIS PRM_VERSION=<NUMBER> ITS FOR INTERNAL USE!!");
  Put("#");
  PutSetting("CTL_VERSION=", "TV100493");
  Put("# Tarvex Control File, Line assignment : COM" + digit);
  Put("#");
}

void AskQuestions() {
  std::string fifo_answer;
  for (const Question& q : kQuestions) {
    ShowHint(q.hint);
    const std::string answer = Translate(AskAt(q.row, q.prompt, q.empty_answer), q.translation);
    switch (q.block) {
      case Block::Standard:
        Put("#");
        Put(q.comment);
        Put("#");
        PutSetting(q.key, answer);
        break;
      case Block::FifoAnswer:
        fifo_answer = answer;
        break;
      case Block::VerifyAndFifo:
        Put(q.comment);
        Put("#");
        PutSetting(q.key, answer);
        Put("# UFB means use FIFO Buffers -- [ 1=ON AND 0=OFF ].          ");
        Put("#");
        PutSetting("UFB=", fifo_answer);
        break;
    }
  }
}

// Asked for the user's information only; nothing goes into the file.
void AskVoiceChat() {
  ShowHint(kVoiceChatHint);
  const std::string answer = AskAt(kVoiceChatRow, std::string(kVoiceChatPrompt), "");
  ScrGoto(kVoiceChatStateColumn, kVoiceChatRow);
  ScrSetColor(31);
  if (answer.empty() || Is(answer, "N", "n")) {
    ScrWrite("Disabled");
  } else if (Is(answer, "Y", "y")) {
    ScrWrite("Enabled ");
  }
  ScrSetColor(15);
}

void AskHardware(const std::string& digit) {
  ShowHint(kHardwareHint);
  const std::string answer = AskAt(
      kHardwareRow, "Change default communication settings for COM" + digit + " y/N........>", "0");
  if (!Is(answer, "Y", "y")) {
    PutSetting("BASE_ADDRESS=", "N");
    PutSetting("IRQ_LINE=", "N");
    return;
  }
  TitleBar(false, false);
  ShowHint(" define here the Base Address for port" + digit + ", Example Base Address >3F8 ");
  PutSetting("BASE_ADDRESS=$",
             AskAt(5, "Base Address..............................................>", "0"));
  ShowHint(" Define now here the IRQ line,\"Example : IRQ Line for port" + digit + " >3      ");
  PutSetting("IRQ_LINE=",
             AskAt(6, "IRQ Line for this port....................................>", "0"));
}

}  // namespace

void RunSetup(const std::string& port_digit, const std::string& config_file_name) {
  TitleBar(false, false);
  g_out.name = config_file_name;
  if (!platform::FileCreateTemporary(g_out.file, g_out.name)) CannotWrite();
  SetSetupBreakAction(DropPartialFile);
  WriteHeader(port_digit);
  AskQuestions();
  AskVoiceChat();
  AskHardware(port_digit);
  Put(kEndLine);
  SetSetupBreakAction(nullptr);
  if (!platform::FileReplace(g_out.file, g_out.name)) CannotWrite();

  ScrWriteLine();
  ShowHint(g_out.name + kClosedHint);
  // The key stays in the keyboard buffer. Without a terminal nobody can
  // press one, and the setup must not wait for ever.
  while (!ScrKeyPressed() && platform::VideoHasTerminal()) ScrDelay(kKeyPollMs);
  ScrClear();
  // The caller asked for a transfer: a 0 would report one that was not made.
  if (Run.SetupForTransfer) {
    FatalBox(" Nothing was transferred: the setup wrote " + g_out.name +
                 ", run the command again ",
             kSetupTitle);
  }
  ShowErrorLevel(false, "0");
  platform::Halt(0);
}
