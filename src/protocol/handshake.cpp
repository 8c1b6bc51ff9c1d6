/*
 * Opens and closes a receive session on top of the link layer's header and subpacket calls.
 * ReceiverInit announces readiness, then answers the sender's requests until a file offer, the end
 * of the batch, a cancel, a lost carrier or too many failed attempts settles the result. Replies
 * go out from the shared Link.OutgoingHeader, so each carries whatever was last put there.
 */
#include "protocol/handshake.h"

#include <cstring>

#include "platform/dos.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/receive_state.h"
#include "serial/port.h"

namespace {

constexpr int kInitAttempts = 10;
constexpr int kMaxCompl = 11;
constexpr int kGoodbyeTries = 4;
constexpr uint8_t kGoodbyeStop = 0x10;

const char* const kLostCarrier = "Tarvex: Lost carrier          ";
const char* const kTimeout = "Tarvex: Timeout                 ";

void SetReadyHeaderBytes() {
  Link.OutgoingHeader[0] = 0;  // receive buffer size 0: no limit
  Link.OutgoingHeader[1] = 0;
  Link.OutgoingHeader[2] = 0;
  Link.OutgoingHeader[3] = kReceiverCapability;
}

// COMMAND: acknowledged, never carried out; the batch is over (COMPL).
int AnswerCommand() {
  SetOutgoingPosition(0);
  uint8_t header[4];
  int sent = 0;
  int c;
  // Anything but FIN, a time-out included, brings another COMPL, up to 11 in all; the result is
  // COMPL either way.
  do {
    SendHexHeader(COMPL, Link.OutgoingHeader);
    ++sent;
    c = GetHeader(header);
  } while (c != FIN && sent < kMaxCompl);
  SayGoodbye();
  return COMPL;
}

}  // namespace

int32_t DownloadFreeBytes() {
  const std::string& dir = Receiver.DownloadDirectory;
  // With no directory set, received names are relative to the current one, so that is the one
  // measured.
  return platform::FreeSpace(dir.empty() ? "." : dir);
}

int ReceiverInit() {
  // SendAttention stops at the first zero, so it sends nothing until an SINIT block fills the
  // buffer.
  std::memset(Link.AttentionBuffer, 0, sizeof Link.AttentionBuffer);
  int attempts = kInitAttempts;
  while (attempts > 0) {
    if (!PortCarrier(Link.Port)) {
      TransferStatus.StatusMessage = kLostCarrier;
      return -1;
    }
    // Set again on each attempt because a FREECNT answer overwrites these four bytes.
    SetReadyHeaderBytes();
    SendHexHeader(Receiver.InitHeaderType, Link.OutgoingHeader);
    // SKIP declines one file only; a repeated attempt must announce readiness instead.
    if (Receiver.InitHeaderType == SKIP) Receiver.InitHeaderType = RINIT;

    bool answered;
    // Answered requests stay in this loop and cost no attempt, so only unusable headers and
    // time-outs use up the ten.
    do {
      answered = false;
      uint8_t header[4];
      int c = GetHeader(header);
      switch (c) {
        case kFile:
          // Below 1, this makes GetSubpacket take a new StartTicks for this file.
          Link.DataPhase = 0;
          ShowActivity("FILE   ");
          Receiver.FileOption = header[kFlagByte];
          Receiver.InitHeaderType = RINIT;
          if (GetSubpacket(Receiver.DataBuffer, kMaxSubpacket) == GOT_CRCW) return kFile;
          SendHexHeader(NAK, Link.OutgoingHeader);
          answered = true;
          break;
        case SINIT:
          if (GetSubpacket(Link.AttentionBuffer, kMaxSubpacket) == GOT_CRCW) {
            SendHexHeader(ACK, Link.OutgoingHeader);
          } else {
            SendHexHeader(NAK, Link.OutgoingHeader);
          }
          answered = true;
          break;
        case FREECNT:
          ShowActivity("FREE  ");
          SetOutgoingPosition(static_cast<uint32_t>(DownloadFreeBytes()));
          SendHexHeader(ACK, Link.OutgoingHeader);
          answered = true;
          break;
        case COMMAND:
          if (GetSubpacket(Receiver.DataBuffer, kMaxSubpacket) == GOT_CRCW) return AnswerCommand();
          SendHexHeader(NAK, Link.OutgoingHeader);
          answered = true;
          break;
        case COMPL:
        case FIN:
          return COMPL;
        case RX_NOCARRIER:
          TransferStatus.StatusMessage = kLostCarrier;
          ShowActivity("STOP  ");
          return c;
        case kCan:
          ShowActivity("STOP  ");
          return c;
        default:  // RQINIT, a bad header, a time-out: the attempt ends
          break;
      }
    } while (answered);
    --attempts;
  }
  TransferStatus.StatusMessage = kTimeout;
  return -1;
}

void SayGoodbye() {
  // Echoes the position from the last header GetHeader decoded.
  SetOutgoingPosition(Link.ReceivedPosition);
  int tries = kGoodbyeTries;
  PortFlush(Link.Port);
  while (tries > 0) {
    SendHexHeader(FIN, Link.OutgoingHeader);
    int c = ReadByteTimed(2);
    // Two ticks of silence, about 110 ms, count as done; other bytes bring another FIN, four at
    // most.
    if (c == kGoodbyeStop || c == RX_TIMEOUT || c == RX_NOCARRIER) return;
    PortFlush(Link.Port);
    if (c == kGoodbye) return;
    --tries;
  }
}
