// Reading frames: the escape decoder on the line, the header hunt, the hex
// and binary header bodies and data subpackets.
#include "platform/bios.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/stale_subpackets.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/transfer_status.h"

namespace {

constexpr uint16_t kHuntTicks = 2;
constexpr int kCancelAllowance = 5;
constexpr uint32_t kGarbagePauseMs = 500;
// How much stale data one hunt forgives, in garbage allowances: more than
// the buffers of the paths users have hold, and a bound on a far end that
// streams good subpackets and never a header.
constexpr int32_t kStaleAllowances = 512;
constexpr int kKeyLookEvery = 256;  // hunted bytes between looks at the keyboard

// Data bytes already in the ring, decoded in one go; the rest (end codes,
// waits, the carrier) goes byte by byte through ReadEscaped.
int TakeRun(uint8_t* out, int room) {
  const uint8_t* raw = nullptr;
  const int n = PortPeekBytes(Link.Port, raw);
  if (n == 0) return 0;
  int used = 0;
  const int got = DecodePlainRun(raw, n, out, room, used);
  PortTakeBytes(Link.Port, static_cast<uint16_t>(used));
  return got;
}

bool IsEndOfWait(int c) { return c == RX_TIMEOUT || c == RX_NOCARRIER; }

constexpr int kNoTrailer = -10;

// CR, LF or XON, with or without the parity bit.
bool IsTrailerByte(int b) {
  const int low = b & 0x7F;
  return low == 0x0D || low == 0x0A || low == kXon;
}

// The next byte within two ticks when it belongs to a hex header's
// trailer (taken), kNoTrailer for any other (left waiting), or the end of
// the wait.
int TakeTrailerByte() {
  const int c = PeekByteTimed(kHuntTicks);
  if (c < 0) return c;
  if (!IsTrailerByte(c)) return kNoTrailer;
  return ReadByteTimed(kHuntTicks);
}

// After the CR: the next byte is dropped unless it can begin a header (the
// lead-in or CAN): a damaged XON kept for the next read would hold a sender
// that waits for a reply, and an XON lost on the way must not cost the header
// after it.
int TakeByteAfterCr() {
  const int c = PeekByteTimed(kHuntTicks);
  if (c < 0) return c;
  if (c == kLeadIn || c == kCanByte) return kNoTrailer;
  return ReadByteTimed(kHuntTicks);
}

int HexBody() {
  int c = DecodeHexBody(ReadByteSkipFlow, Link.ReceivedType, Link.ReceivedHeader);
  if (c == kBadCheck) {
    ++TransferStatus.BadCount;
    return RX_ERROR;
  }
  if (c < 0) return c;
  // The trailer is CR and XON (CR alone after ACK and FIN); a CR LF pair
  // from another sender takes one more read. A first byte that is no
  // trailer byte stays for the next read.
  int first = TakeTrailerByte();
  int second = first == kNoTrailer ? kNoTrailer : TakeByteAfterCr();
  if (second != kNoTrailer && (first == 0x0A || second == 0x0D)) TakeTrailerByte();
  return Link.ReceivedType;
}

int BinaryBody() {
  int c = DecodeBinaryBody(ReadEscaped, Link.ReceivedType, Link.ReceivedHeader);
  if (c == kBadCheck) {
    ++TransferStatus.BadCount;
    return RX_ERROR;
  }
  return c;
}

}  // namespace

int ReadEscaped() {
  // A value whose bytes are already in the ring is decoded there: a plain
  // byte, a single escape or an end code. Anything else, and any wait, goes
  // byte by byte.
  const uint8_t* raw = nullptr;
  const uint16_t n = PortPeekBytes(Link.Port, raw);
  if (n >= 1 && raw[0] != kCanByte) {
    PortTakeBytes(Link.Port, 1);
    return raw[0];
  }
  if (n >= 2 && raw[1] != kCanByte) {
    EscapeDecoder decoder;
    decoder.Feed(kCanByte);
    const int value = decoder.Feed(raw[1]);
    PortTakeBytes(Link.Port, 2);
    return value;
  }
  EscapeDecoder decoder;
  return ReadEscapedFrom(decoder, ReadByte);
}

int ReadHexByte() { return DecodeHexByte(ReadByteSkipFlow); }

int GetHeader(uint8_t header[4]) {
  int32_t garbage = Link.LineRate > 16383 ? 32767 : 2 * Link.LineRate;
  int cancels = kCancelAllowance;
  int since_key = kKeyLookEvery;
  ShowActivity("GHDR   ");

  // After our own request for a position, whole good subpackets give back
  // what their bytes were charged, up to a bound of their own.
  StaleSubpackets stale;
  int32_t stale_left = Link.RewindAsked ? kStaleAllowances * garbage : 0;
  int32_t charged = 0;  // garbage charged since the last subpacket boundary
  auto seen = [&](int c) {
    if (c < 0 || stale_left <= 0) return c;
    switch (stale.Feed(static_cast<uint8_t>(c))) {
      case StaleStep::kWhole:
        stale_left -= stale.RawBytes();
        garbage += charged;
        charged = 0;
        break;
      case StaleStep::kBroken:
        charged = 0;
        break;
      case StaleStep::kMore:
        break;
    }
    return c;
  };
  auto used_up = [&] {  // one more byte of garbage: true past the allowance
    ++charged;
    return --garbage < 0;
  };

  enum class Step { StartOver, CanWhileHunting, LeadIn, FrameStart, Garbage, Cancelled, Done };
  Step step = Step::StartOver;
  int c = 0;
  for (;;) {
    switch (step) {
      case Step::StartOver:
        // Between bytes already waiting the keyboard is looked at now and
        // then only: each look is a poll of the machine, which sleeps
        // when it sees nothing new, and a hunt may wade through megabytes.
        if (++since_key >= kKeyLookEvery || !PortCharReady(Link.Port)) {
          since_key = 0;
          CheckEscapeKey();
        }
        Link.ReceivedType = 0;
        c = seen(ReadByteSkipFlow());
        if (c == kLeadIn) step = Step::LeadIn;
        else if (IsEndOfWait(c)) return c;
        else if (c == kCanByte) step = Step::CanWhileHunting;
        else step = Step::Garbage;
        break;

      case Step::CanWhileHunting:
        if (--cancels < 0) {
          step = Step::Cancelled;
          break;
        }
        c = seen(ReadByteTimed(kHuntTicks));
        if (c == RX_TIMEOUT) step = Step::StartOver;  // the allowance is not reset
        else if (c == CRCW) return RX_ERROR;
        else if (c == RX_NOCARRIER) return RX_NOCARRIER;
        else if (c == kCanByte) step = --cancels < 0 ? Step::Cancelled : Step::StartOver;
        else step = Step::LeadIn;  // the byte is dropped: CAN stood for the lead-in
        break;

      case Step::LeadIn:
        cancels = kCancelAllowance;
        // A hex header has two lead-ins; every further one is noise and
        // counts as garbage, or a stream of them would be read for ever.
        for (int run = 0;; ++run) {
          c = seen(ReadByteSkipFlow());
          if (c != kLeadIn || (run > 0 && used_up())) break;
        }
        if (c == kCanByte) step = Step::FrameStart;
        else if (IsEndOfWait(c)) return c;
        else step = Step::Garbage;
        break;

      case Step::FrameStart:
        c = seen(ReadByteSkipFlow());
        if (c == kBinaryFormat) {
          c = BinaryBody();
          step = Step::Done;
        } else if (c == kHexFormat) {
          c = HexBody();
          step = Step::Done;
        } else if (c == kCanByte) {
          step = Step::CanWhileHunting;
        } else if (IsEndOfWait(c)) {
          return c;
        } else {
          step = Step::Garbage;
        }
        break;

      case Step::Garbage:
        if (used_up()) {
          ++TransferStatus.BadCount;
          platform::DelayMs(kGarbagePauseMs);
          FatalAbort("");
        }
        if (c != kCanByte) cancels = kCancelAllowance;
        step = Step::StartOver;
        break;

      case Step::Cancelled:
        FatalAbort("");

      case Step::Done:
        Link.ReceivedPosition = HeaderToNumber(Link.ReceivedHeader);
        for (int i = 0; i < 4; ++i) header[i] = Link.ReceivedHeader[i];
        return c;
    }
  }
}

int GetSubpacket(uint8_t* buffer, int maximum) {
  if (Link.DataPhase < 1) TransferStatus.StartTicks = platform::BiosTicks();
  Link.DataPhase = 10;
  ShowActivity(" DATA  ");
  TransferStatus.CheckName = "QXC";
  Link.ReceivedCount = 0;
  int count = 0;
  int c = DecodeSubpacket(ReadEscaped, buffer, maximum, count, CheckEscapeKey, TakeRun);
  Link.ReceivedCount = static_cast<uint16_t>(count);
  switch (c) {
    case GOT_CRCE:
    case GOT_CRCG:
    case GOT_CRCQ:
    case GOT_CRCW:
      return c;
    case kOverlong:
      TransferStatus.StatusMessage = "Tarvex: Unknow Subpacket     ";
      return RX_ERROR;
    case kBadCheck:
      ++TransferStatus.BadCount;
      return RX_ERROR;
    case GOT_CAN:
      TransferStatus.StatusMessage = "Tarvex: Remote abort request.";
      return kCan;
    case RX_TIMEOUT:
      TransferStatus.StatusMessage = "Tarvex: Timeout              ";
      return RX_TIMEOUT;
    case RX_NOCARRIER:
      TransferStatus.StatusMessage = "Tarvex: Lost carrier         ";
      return RX_NOCARRIER;
    default:
      TransferStatus.StatusMessage = "Tarvex: Wait for clear line. ";
      PortFlush(Link.Port);
      return RX_ERROR;
  }
}
