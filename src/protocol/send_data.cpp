#include "protocol/send_data.h"

#include "protocol/progress_pace.h"
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "logs/transfer_log.h"
#include "platform/dos.h"
#include "platform/text_lines.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/progress_pace.h"
#include "protocol/send_state.h"
#include "screen/progress_bar.h"
#include "serial/port.h"
#include "state/parameters.h"
#include "state/text_helpers.h"

namespace {

constexpr uint16_t kSmallBlock = 128;
constexpr uint16_t kMinRewindBlock = 256;
constexpr uint16_t kGrowBit = 16;
constexpr int kReplyTimeouts = 7;
constexpr uint16_t kBarHeight = 11;

const char* const kBlockSizeKey = "USER_BLKSIZE_DEF=";
constexpr size_t kBlockSizeKeyLength = 17;
constexpr size_t kBlockSizeValueLength = 4;
constexpr size_t kMaxConfigLine = 255;

// The value text of USER_BLKSIZE_DEF, kept for the run.
std::string BlockSizeText;

// A receiver that asks again and again for data at or before where it
// already asked, with no request beyond, would have the file sent for ever;
// more such requests in a row than a receiver's own retries at a position
// (and the time-outs of a long stall) end the file.
constexpr int kMostRepeatedRewinds = 32;
const char kNoProgress[] = "Tarvex: Receiver makes no progress";
int32_t FurthestAsked = 0;
int RepeatedRewinds = 0;

// The rate sets the first limit: 2400 bit/s gives 2400 / 300 * 256 = 2048. The setting and the
// receiver's buffer can then only lower it, so the result fits SendBuffer.
uint16_t ChooseMaxBlock() {
  int32_t rate = NominalRate(Link.LineRate);
  uint16_t max_block;
  if (rate < 1200) {
    max_block = kSmallBlock;
  } else {
    max_block = static_cast<uint16_t>((static_cast<uint16_t>(rate) / 300) * 256);
    // A rate whose low 16 bits are below 300 would give no room at all and
    // the stream would never advance; such a rate is fast, take the largest.
    if (max_block == 0) max_block = kMaxSubpacket;
  }
  int16_t user = ReadBlockSizeSetting();
  // A missing or unusable setting, including the 0 of an absent one, means no limit beyond the
  // largest subpacket.
  if (user < 128 || user > kMaxSubpacket) user = kMaxSubpacket;
  if (max_block > user) max_block = static_cast<uint16_t>(user);
  if (Sender.RemoteBufferSize > 0 && Sender.RemoteBufferSize < max_block) {
    max_block = Sender.RemoteBufferSize;
  }
  return max_block;
}

bool HeaderStart(int c) { return c == kCanByte || c == kLeadIn; }

}  // namespace

int16_t ReadBlockSizeSetting() {
  platform::TextLines file;
  if (file.Open(ConfigFileName, kMaxConfigLine)) {
    std::string line;
    while (file.Next(line)) {
      if (!line.empty() && line[0] == '#') continue;
      if (line.compare(0, kBlockSizeKeyLength, kBlockSizeKey) == 0) {
        BlockSizeText = line.substr(kBlockSizeKeyLength, kBlockSizeValueLength);
      }
    }
  }
  return static_cast<int16_t>(TextToNumber(BlockSizeText));
}

void ResetSendData() { BlockSizeText.clear(); }

int AwaitReply() {
  int timeouts_left = kReplyTimeouts;
  uint8_t header[4];
  for (;;) {
    int c = GetHeader(header);
    PortFlush(Link.Port);
    switch (c) {
      case RX_TIMEOUT:
        if (--timeouts_left < 0) {
          TransferStatus.StatusMessage = "Tarvex: Timeout         ";
          return -1;
        }
        break;
      case kCan:
      case ABORT:
      case FIN:
      case RX_NOCARRIER:
        ShowActivity("ABORT  ");
        FatalAbort("Remote abort request.    ");
      case RPOS: {
        ShowActivity("REWIND  ");
        int32_t position = static_cast<int32_t>(Link.ReceivedPosition);
        if (position > FurthestAsked) {
          FurthestAsked = position;
          RepeatedRewinds = 0;
        } else if (++RepeatedRewinds > kMostRepeatedRewinds) {
          TransferStatus.StatusMessage = kNoProgress;
          return -1;
        }
        if (!SeekTransferFile(SendFileHandle, position)) {
          TransferStatus.StatusMessage = "Tarvex: File seek error    ";
          return -1;
        }
        TransferStatus.StatusMessage = "Tarvex: QXC Error at >" + std::to_string(position);
        FillProgressBar(TransferStatus.TotalSize,
                        TransferStatus.StartOffset + TransferStatus.DoneBytes, kBarHeight, true);
        Sender.SendPosition = position;
        return RPOS;
      }
      case SKIP:
      case RINIT:
      case ACK:
        ShowActivity("ACK   ");
        TransferStatus.StatusMessage = "Tarvex: Wait for file       ";
        return c;
      default:
        ShowActivity("NACK  ");
        TransferStatus.StatusMessage = "Tarvex: Release Flow Counters";
        SendBinaryHeader(NAK, Link.OutgoingHeader);
        break;
    }
  }
}

int SendFileData() {
  FurthestAsked = Sender.SendPosition;
  RepeatedRewinds = 0;
  const uint16_t max_block = ChooseMaxBlock();
  uint16_t block = max_block;
  uint16_t grow_after = 1;
  uint16_t sent_in_run = 0;
  uint8_t end_code = CRCG;
  TransferStatus.BlockLength = block;

  // A reply already waiting is read before more data goes out; after each
  // reply the stream resumes at the position the receiver asked for.
  enum class State {
    CheckForReply,
    SendDataHeader,
    StreamSubpacket,
    ReadReply,
    ResumeData,
    SendEndOfFile,
  };
  State state = State::CheckForReply;
  for (;;) {
    switch (state) {
      case State::CheckForReply:
        state = PortCharReady(Link.Port) ? State::ReadReply : State::SendDataHeader;
        break;

      case State::SendDataHeader:
        SetOutgoingPosition(static_cast<uint32_t>(Sender.SendPosition));
        SendBinaryHeader(DATA, Link.OutgoingHeader);
        state = State::StreamSubpacket;
        break;

      case State::StreamSubpacket: {
        if (SenderEscapePressed()) FatalAbort("Escape Key pressed.          ");
        if (!PortCarrier(Link.Port)) FatalAbort("Carrier Lost                ");
        int n = 0;
        if (!ReadBlock(SendFileHandle, Sender.SendBuffer, block, n)) {
          TransferStatus.StatusMessage = "Tarvex: Error reading disk   ";
          return -1;
        }
        if (n < block) {
          end_code = CRCE;
        } else if (Sender.RemoteBufferSize != 0 && n == Sender.RemoteBufferSize) {
          end_code = CRCW;
        } else {
          end_code = CRCG;
        }
        SendSubpacket(Sender.SendBuffer, n, end_code);

        Sender.SendPosition += n;
        ++sent_in_run;
        if (sent_in_run > grow_after && block < max_block) {
          block = 2 * block < max_block ? static_cast<uint16_t>(2 * block) : max_block;
          sent_in_run = 0;
        }
        TransferStatus.BlockLength = block;
        TransferStatus.DoneBytes = Sender.SendPosition - TransferStatus.StartOffset;
        if (end_code == CRCE || ProgressDisplayDue()) CallSenderOnProgress();

        if (end_code == CRCW) {
          state = State::ReadReply;
          break;
        }
        bool header_begun = false;
        while (PortCharReady(Link.Port)) {
          int c = ReadByteTimed(2);
          if (HeaderStart(c)) {
            SendSubpacket(Sender.SendBuffer, 0, CRCE);
            header_begun = true;
            break;
          }
          if (c == RX_NOCARRIER) {
            ShowActivity("ERROR  ");
            return -1;
          }
        }
        if (header_begun) {
          state = State::ReadReply;
        } else {
          state = end_code == CRCG ? State::StreamSubpacket : State::SendEndOfFile;
        }
        break;
      }

      case State::ReadReply:
        switch (AwaitReply()) {
          case SKIP:
            ShowActivity("Z-SKIP  ");
            return SKIP;
          case ACK:
            state = State::ResumeData;
            break;
          case RPOS:
            ShowActivity("REWIND  ");
            ++TransferStatus.BadCount;
            block = block / 4 > kMinRewindBlock ? static_cast<uint16_t>(block / 4)
                                                : kMinRewindBlock;
            sent_in_run = 0;
            grow_after = static_cast<uint16_t>((grow_after * 2) | kGrowBit);
            TransferStatus.BlockLength = block;
            state = State::ResumeData;
            break;
          case RINIT:
            return 0;
          default:
            return -1;
        }
        break;

      case State::ResumeData: {
        state = State::SendDataHeader;
        while (PortCharReady(Link.Port)) {
          int c = ReadByteTimed(2);
          if (HeaderStart(c)) {
            state = State::ReadReply;
            break;
          }
          if (c == RX_NOCARRIER) {
            ShowActivity("ERROR  ");
            return -1;
          }
        }
        break;
      }

      case State::SendEndOfFile: {
        SetOutgoingPosition(static_cast<uint32_t>(Sender.SendPosition));
        SendBinaryHeader(kEof, Link.OutgoingHeader);
        ShowActivity("DONE  ");
        int reply = AwaitReply();
        switch (reply) {
          case RPOS:
            state = State::CheckForReply;
            break;
          case ACK:
            CallSenderOnProgress();
            break;  // EOF again
          case RINIT:
            TransferStatus.StatusMessage = "Tarvex: File Transfer completed";
            WriteTransferLog("T");
            CallSenderOnProgress();
            return 0;
          case SKIP:
            ShowActivity("SKIP   ");
            TransferStatus.StatusMessage = "Tarvex: Remote Refused File    ";
            CallSenderOnProgress();
            return SKIP;
          default:
            CallSenderOnProgress();
            return -1;
        }
        break;
      }
    }
  }
}
