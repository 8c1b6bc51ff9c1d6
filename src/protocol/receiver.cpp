#include "protocol/receiver.h"

#include "logs/transfer_log.h"
#include "platform/bios.h"
#include "protocol/fileio.h"
#include "protocol/handshake.h"
#include "protocol/link.h"
#include "protocol/placement.h"
#include "protocol/progress_pace.h"
#include "protocol/receive_state.h"
#include "screen/progress_bar.h"
#include "serial/port.h"
#include "state/parameters.h"

namespace {

constexpr uint16_t kReceiverLinkTimeout = 180;
constexpr uint16_t kBarHeight = 11;

const char* const kNoPort = "Tarvex: Communication Port NOT found !";
const char* const kCompleted = "Tarvex: File Transfer completed";
const char* const kBadPosition = "Tarvex: Bad Position in file  ";
const char* const kQxcError = "Tarvex: QXC Error at >";
const char* const kDataTimeout = "Tarvex: Timeout >";
const char* const kDiskWriteError = "Tarvex: Disk write error   ";

void CallOnFile() {
  if (Receiver.OnFile) Receiver.OnFile();
}
void CallOnProgress() {
  if (Receiver.OnProgress) Receiver.OnProgress();
}

// The estimate at the nominal connect speed; none when that is below 10 bit/s.
void EstimateTime() {
  int32_t cps = NominalRate(Link.LineRate) / 10;
  const int64_t left = int64_t{TransferStatus.TotalSize} - Receiver.Position;
  TransferStatus.EstimatedSeconds = cps > 0 ? static_cast<uint16_t>(left / cps) : 0;
}

std::string WithDirectorySeparator(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

// One error against the allowance; true when it is used up.
bool RetriesUsedUp() {
  --Receiver.Retries;
  return Receiver.Retries < 0;
}

int32_t CurrentPosition() { return TransferStatus.StartOffset + TransferStatus.DoneBytes; }

// A buffered disk must hold the whole file before the sender is told so.
bool FlushBeforeConfirming() {
  HoldRemote(Link.Port);
  bool ok = FlushDiskBuffer(ReceiveFileHandle);
  ReleaseRemote(Link.Port);
  if (!ok) {
    TransferStatus.StatusMessage = kDiskWriteError;
    ShowActivity("ERROR  ");
  }
  return ok;
}

}  // namespace

void RunReceiver(const std::string& download_path, int32_t speed, uint16_t port,
                 DisplayCallback on_file, DisplayCallback on_progress, bool& ok) {
  TransferStatus.ShownBadCount = 0;
  TransferStatus.ShownCps = 0;
  TransferStatus.StartOffset = 0;
  TransferStatus.BadCount = 0;
  TransferStatus.BlockLength = 0;
  TransferStatus.CheckName.clear();
  TransferStatus.StatusMessage.clear();
  Receiver.OnFile = on_file;
  Receiver.OnProgress = on_progress;

  if (port == 0) {
    TransferStatus.StatusMessage = kNoPort;
    ok = false;
  } else {
    Link.LineRate = speed != 0 ? speed : static_cast<int32_t>(PortGetRate(port));
    Link.Port = port;
    Receiver.DownloadDirectory = WithDirectorySeparator(download_path);
    Link.LinkTimeout = kReceiverLinkTimeout;
    Receiver.InitHeaderType = RINIT;

    int r = ReceiverInit();
    TransferStatus.StartTicks = platform::BiosTicks();
    int f = -1;
    if (r == kFile) f = ReceiveFileLoop();
    ok = r == COMPL || (r == kFile && f == 0);
    if (!ok) SendCancel();
  }
  CallOnProgress();
}

int ReceiveFileLoop() {
  for (;;) {
    if (!PortCarrier(Link.Port)) return -1;
    int c = ReceiveFile();

    IndicatorsAtRest();
    CloseReceivedFile();
    FullProgressBar();

    if (c != kEof && c != SKIP) return c;

    int r = ReceiverInit();
    if (r == kFile) {
      ShowActivity("FILE  ");
      Link.DataPhase = 0;
      TransferStatus.StartOffset = 0;
      TransferStatus.DoneBytes = 0;
      TransferStatus.BadCount = 0;
      TransferStatus.CheckName.clear();
      TransferStatus.StatusMessage.clear();
      TransferStatus.StartTicks = platform::BiosTicks();
      TransferStatus.FileState = 0;
      CallOnProgress();
      continue;
    }
    if (r == COMPL) {
      ShowActivity("DONE  ");
      SayGoodbye();
      TransferStatus.StatusMessage = kCompleted;
      StopAndBreak();
      return 0;
    }
    return -1;
  }
}

int ReceiveFile() {
  int opened = OpenReceiveFile();
  if (opened != 0) {
    if (opened == SKIP) Receiver.InitHeaderType = SKIP;
    CallOnFile();
    return opened;
  }

  Receiver.Retries = kReceiveRetries;
  Link.RewindAsked = false;
  Receiver.Position = Receiver.StartPosition;
  Link.ReceivedPosition = static_cast<uint32_t>(Receiver.Position);
  TransferStatus.StartOffset = Receiver.Position;
  TransferStatus.DoneBytes = 0;
  EstimateTime();
  TransferStatus.StatusMessage = "Tarvex: Receive Data/" + PortOption().value_or("") + "            ";
  CallOnFile();

  enum class Step { Ask, NextHeader, Data, Fail, Again };
  Step step = Step::Ask;
  uint8_t header[4];
  for (;;) {
    switch (step) {
      case Step::Ask:
        SetOutgoingPosition(static_cast<uint32_t>(Receiver.Position));
        SendHexHeader(RPOS, Link.OutgoingHeader);
        step = Step::NextHeader;
        break;

      case Step::NextHeader: {
        int c = GetHeader(header);
        switch (c) {
          case DATA:
            if (Link.ReceivedPosition != static_cast<uint32_t>(Receiver.Position)) {
              ++TransferStatus.BadCount;
              if (RetriesUsedUp()) {
                step = Step::Fail;
                break;
              }
              TransferStatus.StatusMessage = kBadPosition;
              SendAttention(Link.AttentionBuffer);
              step = Step::Again;
            } else {
              step = Step::Data;  // copies set off by earlier requests may follow
            }
            break;
          case NAK:
          case RX_TIMEOUT:
            ShowActivity("TIMEOUT ");
            if (RetriesUsedUp()) {
              step = Step::Fail;
              break;
            }
            TransferStatus.DoneBytes = Receiver.Position - TransferStatus.StartOffset;
            step = Step::Again;
            break;
          case kFile:  // the sender repeated its offer
            Link.DataPhase = 0;
            GetSubpacket(Receiver.DataBuffer, kMaxSubpacket);
            step = Step::Again;
            break;
          case kEof:
            if (Link.ReceivedPosition == static_cast<uint32_t>(Receiver.Position)) {
              // Copies of the old stream that our requests set off may still
              // be on their way: the hunt for the next file's offer drops them.
              if (!FlushBeforeConfirming()) return -1;
              WriteTransferLog("");
              CallOnProgress();  // the streaming displays are paced
              return kEof;
            }
            break;  // not where we are: wait for the next header
          case RX_ERROR:
            ShowActivity("ERROR ");
            if (RetriesUsedUp()) {
              step = Step::Fail;
              break;
            }
            TransferStatus.DoneBytes = Receiver.Position - TransferStatus.StartOffset;
            SendAttention(Link.AttentionBuffer);
            step = Step::Again;
            break;
          default:
            step = Step::Fail;
            break;
        }
        break;
      }

      case Step::Data: {
        if (ProgressDisplayDue()) CallOnProgress();
        int c = GetSubpacket(Receiver.DataBuffer, kMaxSubpacket);
        TransferStatus.BlockLength = Link.ReceivedCount;
        switch (c) {
          case kCan:
          case RX_NOCARRIER:
            step = Step::Fail;
            break;
          case RX_ERROR:
            ShowActivity("ERROR ");
            --Receiver.Retries;
            ++TransferStatus.BadCount;
            TransferStatus.StatusMessage = kQxcError + std::to_string(CurrentPosition());
            FillProgressBar(TransferStatus.TotalSize, CurrentPosition(), kBarHeight, true);
            StopAndBreak();
            step = Receiver.Retries < 0 ? Step::Fail : Step::Again;
            break;
          case RX_TIMEOUT:
            ShowActivity("TIMEOUT ");
            --Receiver.Retries;
            ++TransferStatus.BadCount;
            TransferStatus.StatusMessage = kDataTimeout + std::to_string(CurrentPosition());
            step = Receiver.Retries < 0 ? Step::Fail : Step::Again;
            break;
          case GOT_CRCW:
          case GOT_CRCQ:
            if (WriteReceivedBlock() != 0) return -1;
            SetOutgoingPosition(static_cast<uint32_t>(Receiver.Position));
            SendHexHeader(ACK, Link.OutgoingHeader);
            step = c == GOT_CRCW ? Step::NextHeader : Step::Data;
            break;
          case GOT_CRCG:
          case GOT_CRCE:
            if (WriteReceivedBlock() != 0) return -1;
            // The file's last figures are taken where the sender takes its
            // own, at its last subpacket: the log line writes them.
            if (c == GOT_CRCE) CallOnProgress();
            step = c == GOT_CRCE ? Step::NextHeader : Step::Data;
            break;
          default:
            step = Step::Again;
            break;
        }
        break;
      }

      case Step::Fail:
        CallOnProgress();
        return -1;

      case Step::Again:
        CallOnProgress();
        Link.RewindAsked = true;
        step = Step::Ask;
        break;
    }
  }
}
