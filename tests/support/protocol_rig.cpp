/*
 * Builds the program's side of a transfer in one process and takes it down again. The constructor
 * resets the machine, joins COM1 to a scripted peer, opens the port, clears the protocol modules'
 * global state, and then prepares configuration, log and command line. RunReceiverOn and
 * SendFileOn run a transfer on that port with the counting callbacks, then call CatchUp so the
 * peer sees the last bytes. Much of the state is global, so only one rig should exist at a time.
 */
#include "protocol_rig.h"

#include <cstdlib>
#include <sys/stat.h>

#include "config/port_settings.h"
#include "logs/transfer_log.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/line_pair.h"
#include "platform/machine.h"
#include "platform/uart.h"
#include "platform/video.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/progress_pace.h"
#include "protocol/receive_state.h"
#include "protocol/receiver.h"
#include "protocol/send_data.h"
#include "protocol/send_state.h"
#include "protocol/sender.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/transfer_status.h"

namespace peer {

namespace {
constexpr uint16_t kCom1Base = 0x3F8;
constexpr int kCom1Irq = 4;
constexpr uint16_t kRingSize = 8192;
constexpr uint64_t kTenInTheMorning = 10ull * 3600 * 1000000;
}  // namespace

int ProtocolRig::on_file_calls = 0;
int ProtocolRig::on_progress_calls = 0;
std::vector<std::string> ProtocolRig::messages;

namespace {
// As the status window does: the message is shown once and cleared.
void TakeMessage() {
  // Clearing the text after recording it keeps one message from being listed again at each later
  // callback.
  if (TransferStatus.StatusMessage.empty()) return;
  ProtocolRig::messages.push_back(TransferStatus.StatusMessage);
  TransferStatus.StatusMessage.clear();
}
}  // namespace

void ProtocolRig::CountOnFile() {
  ++on_file_calls;
  TakeMessage();
}
void ProtocolRig::CountOnProgress() {
  ++on_progress_calls;
  TakeMessage();
}

bool ProtocolRig::SawMessage(const std::string& text) {
  for (const std::string& m : messages)
    if (m == text) return true;
  return false;
}

ProtocolRig::ProtocolRig(const RigOptions& options) : rate_(options.rate) {
  platform::UseVirtualClock(kTenInTheMorning);
  platform::ResetMachine();
  platform::ResetKeyboard();
  start_micros_ = platform::ClockMicros();
  platform::VideoReset();
  ScrReset();
  ScrWindow(4, 9, 75, 22);  // the status window, as the transfer screen leaves it
  ScrSetBackground(1);

  auto [ours, far] = platform::MakeLinePair(options.capacity);
  platform::PairLine* far_end = far.release();
  platform::AttachUart(kCom1Base, kCom1Irq, std::move(ours));
  peer_ = std::make_unique<ScriptedPeer>(far_end);
  // The rig owns the far end from here on; the peer holds only a plain pointer to it.
  peer_owner_.reset(far_end);

  PortInit();
  PortOpen(kCom1Base, kCom1Irq, kRingSize, port_);
  PortSetLine(port_, rate_, 0, 1, 8);
  PortLowerDTR(port_, false);
  PortLowerRTS(port_, false);
  PortSetFlowBits(port_, 2);
  PortSetReadyMask(port_, 16);

  // These modules keep their state in globals, so an earlier rig's transfer would otherwise show
  // through in this one.
  ResetLink();
  ResetFileAccess();
  ResetReceiverState();
  ResetSenderState();
  ResetSendData();
  ResetProgressPace();
  TransferStatus = TransferStatusRecord{};
  on_file_calls = 0;
  on_progress_calls = 0;
  messages.clear();

  mkdir((Work() + "dl").c_str(), 0755);
  std::string config;
  for (const std::string& line : options.config) config += line + "\r\n";
  e2e::WriteFile(Work() + "TARVEX1.PRM", config);
  ConfigFileName = Work() + "TARVEX1.PRM";
  // Set before the log is started; LogText reads the same path.
  setenv("TRLOG", (Work() + "transfer.log").c_str(), 1);
  StartTransferLog();

  // The defaults give "tarvex R -P1 -B38400" and the download directory. A rate_option such as
  // "-C2400" replaces only the word on the command line; the port itself still runs at
  // options.rate.
  std::vector<std::string> words = {"tarvex", std::string(1, options.mode), "-P1",
                                    options.rate_option.empty()
                                        ? "-B" + std::to_string(rate_)
                                        : options.rate_option};
  if (options.files.empty()) {
    words.push_back(options.mode == 'R' ? Download() : Work() + "*.*");
  } else {
    for (const std::string& f : options.files) words.push_back(f);
  }
  platform::SetCommandLine(words);
}

// The order matters. The transfer files are closed while the work directory still exists, since
// work_ is the first member and so is destroyed last. The peer goes before the far end it points
// to, and the far end goes only after the machine reset has dropped the UART with the near end.
ProtocolRig::~ProtocolRig() {
  CloseTransferFile(SendFileHandle);
  CloseTransferFile(ReceiveFileHandle);
  peer_.reset();
  PortClose(port_);
  platform::ResetMachine();
  peer_owner_.reset();
  platform::UseRealClock();
  unsetenv("TRLOG");
}

void ProtocolRig::CatchUp() {
  for (int i = 0; i < 3; ++i) {
    platform::IdleWait(1000);  // the UART hands what it holds to the line
    peer_->Poll();
  }
}

std::string ProtocolRig::LogText() const { return e2e::ReadFile(Work() + "transfer.log"); }

// A final CRLF adds no empty entry, so "a\r\nb\r\n" gives two lines. Blank lines in between are
// kept, and so is a last line without CRLF.
std::vector<std::string> ProtocolRig::LogLines() const {
  std::vector<std::string> lines;
  std::string text = LogText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void ProtocolRig::WriteWorkFile(const std::string& name, const std::string& content,
                                uint32_t dos_time) {
  e2e::WriteFile(Work() + name, content);
  // The time is set after the content, because writing would change it again.
  platform::FileSetTime(Work() + name, dos_time);
}

// Position (1, 1) is the top left cell of the window set in the constructor, at row 9 and string
// index 3.
std::string ProtocolRig::WindowText(int x, int y, int width) {
  return platform::ScreenRow(y + 8).substr(static_cast<size_t>(x + 2), static_cast<size_t>(width));
}

double ProtocolRig::Seconds() const {
  return static_cast<double>(platform::ClockMicros() - start_micros_) / 1e6;
}

bool RunReceiverOn(ProtocolRig& rig, int32_t speed) {
  bool ok = false;
  RunReceiver(rig.Download(), speed, rig.Port(), ProtocolRig::CountOnFile,
              ProtocolRig::CountOnProgress, ok);
  rig.CatchUp();
  return ok;
}

uint16_t SendFileOn(ProtocolRig& rig, const std::string& path, bool is_last, int32_t rate) {
  // Starts at 0xFFFF so that a result SendFile did not set does not look like 0.
  uint16_t result = 0xFFFF;
  SendFile(path, rate, is_last, rig.Port(), ProtocolRig::CountOnFile, ProtocolRig::CountOnProgress,
           result);
  rig.CatchUp();
  return result;
}

// In the usual DOS layout the date word is 0x1B44 and the time word 0x6000. The value is not 0,
// which OfferedFile uses to ask for this sample time.
uint32_t SampleDosTime() { return platform::PackDosTime(1993, 10, 4, 12, 0, 0); }

// A file that cannot be opened and one whose time cannot be read both give 0; once opened, the
// file is closed either way.
uint32_t FileDosTime(const std::string& path) {
  platform::DosFile file;
  if (!platform::FileOpen(file, path, platform::OpenMode::ReadOnly)) return 0;
  uint32_t t = 0;
  if (!platform::FileGetTime(file, t)) t = 0;
  platform::FileClose(file);
  return t;
}

}  // namespace peer
