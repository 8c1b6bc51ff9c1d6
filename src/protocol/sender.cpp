#include "protocol/sender.h"

#include <cstring>

#include "logs/transfer_log.h"
#include "platform/bios.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/send_data.h"
#include "protocol/send_state.h"
#include "serial/port.h"
#include "state/parameters.h"

namespace {

constexpr uint16_t kMinLinkTimeout = 180;
constexpr int kMaxInitHeaders = 10;
constexpr int32_t kMaxSendableSize = 0x7FFFFFFF;
constexpr uint32_t kAfterOfferMs = 500;
constexpr uint32_t kAfterFinMs = 500;

const char* const kNoPort = "Tarvex: Communication Port NOT found !";
const char* const kTooLarge = "Tarvex: File of 2 GB or more, not sent   ";

void CallOnFile() {
  if (Sender.OnFile) Sender.OnFile();
}

void SetHeaderBytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  Link.OutgoingHeader[0] = b0;
  Link.OutgoingHeader[1] = b1;
  Link.OutgoingHeader[2] = b2;
  Link.OutgoingHeader[3] = b3;
}

void ClearStatus() {
  TransferStatus.ShownBadCount = 0;
  TransferStatus.ShownCps = 0;
  TransferStatus.BadCount = 0;
  TransferStatus.StartTicks = 0;
  TransferStatus.StartOffset = 0;
  TransferStatus.DoneBytes = 0;
  TransferStatus.TotalSize = 0;
  TransferStatus.BlockLength = 0;
  TransferStatus.DisplayName.clear();
  TransferStatus.CheckName.clear();
  TransferStatus.StatusMessage.clear();
  TransferStatus.FileState = 0;
}

// The slash is kept, so "/a/b.txt" gives "/a/" and a bare name gives an empty string; either can
// be put directly before the found name.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A receiver keeps only what follows the last ':', '\' or '/' of a name, and
// Linux allows the first two in one: announced as '_', a\b.txt and c\b.txt
// stay two files instead of both becoming B.TXT.
std::string AnnouncedName(std::string name) {
  for (char& ch : name)
    if (ch == ':' || ch == '\\') ch = '_';
  return name;
}

void BuildOfferBlock(const std::string& name, int32_t size, uint32_t dos_time) {
  std::string block = BuildFileInformation(AnnouncedName(name), size, dos_time);
  if (block.size() > kMaxFileInformation) block.resize(kMaxFileInformation);
  for (char& ch : block) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::memset(Sender.SendBuffer, 0, sizeof Sender.SendBuffer);
  std::memcpy(Sender.SendBuffer, block.data(), block.size());
  Sender.FileInformationLength = static_cast<uint16_t>(block.size());
}

// "AR" and RQINIT: the receiver's start.
void WakeReceiver() {
  // The attention buffer is only borrowed for the two start bytes. It is zeroed before, so nothing
  // older follows them, and again afterwards, so they are not sent as an attention string later.
  std::memset(Link.AttentionBuffer, 0, sizeof Link.AttentionBuffer);
  Link.AttentionBuffer[0] = kStartBytes[0];
  Link.AttentionBuffer[1] = kStartBytes[1];
  SendAttention(Link.AttentionBuffer);
  std::memset(Link.AttentionBuffer, 0, sizeof Link.AttentionBuffer);
  SetHeaderBytes(0, 0, 0, 0);
  SendHexHeader(RQINIT, Link.OutgoingHeader);
}

// The estimate at the nominal connect speed; none when that is below 10 bit/s.
void EstimateSendTime() {
  // The whole size is used, because a resume position is not known before the receiver answers the
  // offer. At 2400 bit/s, 24000 bytes give 100 seconds.
  int32_t cps = NominalRate(Link.LineRate) / 10;
  TransferStatus.EstimatedSeconds =
      cps > 0 ? static_cast<uint16_t>(TransferStatus.TotalSize / cps) : 0;
}

}  // namespace

uint16_t SenderLinkTimeout(int32_t line_rate) {
  if (line_rate <= 0) return kMinLinkTimeout;
  // The product is kept to 16 signed bits: below 2400 bit/s it can wrap negative.
  int16_t scaled = static_cast<int16_t>((614400 / line_rate) * 10);
  int ticks = scaled / 18;
  return ticks < kMinLinkTimeout ? kMinLinkTimeout : static_cast<uint16_t>(ticks);
}

int AwaitReceiverInit() {
  uint8_t header[4];
  // Each header read uses one of the ten attempts, even an ignored one, so a chattering line
  // cannot hold the sender here forever.
  for (int i = 0; i < kMaxInitHeaders; ++i) {
    int c = GetHeader(header);
    switch (c) {
      case RINIT:
        // The size comes low byte first: bytes 0 and 4 mean 1024. Zero leaves the stream without a
        // buffer limit.
        Sender.RemoteBufferSize = static_cast<uint16_t>(header[0] + 256 * header[1]);
        TransferStatus.CheckName = "QXC";
        return 0;
      case kCan:
      case RX_NOCARRIER:
      case RX_TIMEOUT:
        return -1;
      case COMMAND:
        SetHeaderBytes(0, 0, 0, 0);
        SendHexHeader(RQINIT, Link.OutgoingHeader);
        break;
      default:
        // This is the sender's own request coming back with the COMMAND flag; it is not answered,
        // as a NAK would only add to the exchange.
        if (c == RQINIT && header[kFlagByte] == COMMAND) break;
        SendHexHeader(NAK, Link.OutgoingHeader);
        break;
    }
  }
  return -1;
}

// The outer loop sends the offer, the inner one reads answers until one settles the file or calls
// for a new offer. SendBuffer must still hold the block from BuildOfferBlock; it is overwritten
// only once SendFileData runs, and no offer follows that.
int OfferFile() {
  ShowActivity("FILE  ");
  TransferStatus.BadCount = 0;
  TransferStatus.DoneBytes = 0;
  uint8_t header[4];
  for (;;) {
    // Offer.
    if (SenderEscapePressed()) FatalAbort("Escape Key pressed.          ");
    if (!PortCarrier(Link.Port)) FatalAbort("Carrier Lost.                 ");
    SetHeaderBytes(0, 0, 0, kFileOptionResume);
    SendBinaryHeader(kFile, Link.OutgoingHeader);
    SendSubpacket(Sender.SendBuffer, Sender.FileInformationLength, CRCW);
    platform::DelayMs(kAfterOfferMs);

    // Answer.
    bool offer_again = false;
    while (!offer_again) {
      int c = GetHeader(header);
      switch (c) {
        case kCan:
        case RX_NOCARRIER:
        case RX_TIMEOUT:
        case FIN:
        case ABORT:
          ShowActivity("ABORT  ");
          FatalAbort("");
        case RINIT:
          // An RINIT may have been sent before the offer arrived; repeating the offer for each one
          // would pile up duplicates.
          break;  // read the next header, no new offer
        case CRC: {
          NumberToHeader(FileCrc32(SendFileHandle), Link.OutgoingHeader);
          SendHexHeader(CRC, Link.OutgoingHeader);
          // The receiver decides after seeing the checksum, so the offer is repeated to get its
          // SKIP or RPOS. The seek for RPOS sets the file position, wherever the checksum left it.
          offer_again = true;
          break;
        }
        case SKIP:
          ShowActivity("SKIP  ");
          TransferStatus.StatusMessage = "Tarvex: Remote Rufused File";
          return SKIP;
        case RPOS: {
          ShowActivity("REWIND  ");
          int32_t position = static_cast<int32_t>(Link.ReceivedPosition);
          if (!SeekTransferFile(SendFileHandle, position)) {
            TransferStatus.StatusMessage = "Tarvex: File positioning error";
            SetHeaderBytes(0, 0, 0, kFileOptionResume);
            SendHexHeader(FERR, Link.OutgoingHeader);
            return -1;
          }
          TransferStatus.FileState = position != 0 ? 1 : 0;
          if (TransferStatus.FileState == 1) WriteTransferLog("P");
          // Must be set before SendFileData, which counts progress from it: resuming at 4096, a
          // first block of 1024 shows 1024 bytes done, not 5120.
          TransferStatus.StartOffset = position;
          CallOnFile();
          Sender.SendPosition = position;
          return SendFileData();
        }
        default:
          offer_again = true;
          break;
      }
    }
  }
}

// Repeats FIN until the receiver returns it or the link fails. Nothing is reported back, so
// trouble while closing does not change the result of a file already sent.
void EndBatch() {
  uint8_t header[4];
  for (;;) {
    SetOutgoingPosition(static_cast<uint32_t>(Sender.SendPosition));
    SendBinaryHeader(FIN, Link.OutgoingHeader);
    int c = GetHeader(header);
    switch (c) {
      case FIN:
        ShowActivity("END   ");
        platform::DelayMs(kAfterFinMs);
        PortFlush(Link.Port);
        StopAndBreak();
        return;
      case FERR:
      case kCan:
      case RX_NOCARRIER:
      case RX_TIMEOUT:
        return;
      default:
        break;  // FIN again
    }
  }
}

namespace {

// A file too large is never offered: its length has no correct header. The
// last file of a batch still wakes the receiver to close the batch.
void SkipTooLargeFile(bool is_last, uint16_t& result) {
  TransferStatus.StatusMessage = kTooLarge;
  result = SendTooLarge;
  if (!is_last) {
    ShowActivity("NEXT  ");
    return;
  }
  // SendFile leaves before its own timeout setup and wake-up when the file is too large, so both
  // are done here.
  Link.LinkTimeout = SenderLinkTimeout(Link.LineRate);
  WakeReceiver();
  if (AwaitReceiverInit() != 0) {
    result = SendNoAnswer;
    return;
  }
  ShowActivity("DONE  ");
  Link.DataPhase = 0;
  EndBatch();
  // Set again so that the refusal is the message that remains after the closing exchange.
  TransferStatus.StatusMessage = kTooLarge;
}

}  // namespace

void SendFile(const std::string& file_name, int32_t line_rate, bool is_last, uint16_t port,
              DisplayCallback on_file, DisplayCallback on_progress, uint16_t& result) {
  ClearStatus();
  Sender.OnFile = on_file;
  Sender.OnProgress = on_progress;

  if (port == 0) {
    ShowActivity("NULL  ");
    TransferStatus.StatusMessage = kNoPort;
    result = SendNoPort;
    CallSenderOnProgress();
    return;
  }

  // Without a rate of its own the transfer runs at the port's.
  Link.LineRate = line_rate != 0 ? line_rate : static_cast<int32_t>(PortGetRate(port));
  Link.Port = port;

  TransferStatus.StatusMessage = "Tarvex: Sending Data/" + PortOption().value_or("") + "            ";
  TransferStatus.StartTicks = platform::BiosTicks();

  if (!PortCarrier(port)) {
    TransferStatus.StatusMessage = "Tarvex: Lost carrier";
    CallSenderOnProgress();
    result = SendNoCarrier;
    return;
  }

  std::string name;
  int64_t size = 0;
  uint32_t dos_time = 0;
  if (!FindTransferFile(file_name, name, size, dos_time)) {
    CallSenderOnProgress();
    FatalAbort("Unable to find/open file    ");
  }

  TransferStatus.DisplayName = name;
  // The comparison is made in 64 bits, before the size is narrowed to the signed 32 bits used for
  // positions.
  if (size > kMaxSendableSize) {
    SkipTooLargeFile(is_last, result);
    CallSenderOnProgress();
    return;
  }
  TransferStatus.TotalSize = static_cast<int32_t>(size);
  EstimateSendTime();

  BuildOfferBlock(name, TransferStatus.TotalSize, dos_time);
  Link.LinkTimeout = SenderLinkTimeout(Link.LineRate);
  WakeReceiver();
  if (AwaitReceiverInit() != 0) {
    result = SendNoAnswer;
    CallSenderOnProgress();
    return;
  }

  // For reading only: the sender never writes the file.
  if (!OpenExisting(SendFileHandle, DirectoryOf(file_name) + name, false)) {
    TransferStatus.StatusMessage = "Tarvex: Failure to open file";
    // The receiver has answered and is waiting for an offer by now, so it must be told that none
    // will come.
    SendCancel();
    result = SendOpenFailed;
    CallSenderOnProgress();
    return;
  }

  int outcome = OfferFile();
  CloseTransferFile(SendFileHandle);
  // A skipped file is not a failure: it gets its own code, and below it lets the batch continue or
  // close normally.
  result = outcome == 0 ? SendOk : outcome == SKIP ? SendSkipped : SendFailed;

  IndicatorsAtRest();
  // A failed file cancels the batch; the last file's end closes it.
  ShowActivity(is_last ? "DONE  " : "NEXT  ");
  Link.DataPhase = 0;
  if (outcome == -1) {
    SendCancel();
  } else if (is_last) {
    EndBatch();
  }

  CallSenderOnProgress();
}
