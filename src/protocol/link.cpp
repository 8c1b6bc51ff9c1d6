// The link state, deadlines, and the byte and frame senders and readers.
#include "protocol/link.h"

#include <vector>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "protocol/fileio.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/transfer_status.h"

namespace {

constexpr uint16_t kEscKey = 27;
constexpr uint16_t kTxReadyTicks = 180;
// The program's last bytes wait this long for the transmitter (about 5 s:
// enough for a slot on a 300 bit/s line that still drains).
constexpr uint16_t kEndingTicks = 91;
// A user who asked to stop (ESC, a signal) gets the courtesy of a cancel
// for about 1 s: a held line is not worth the wait.
constexpr uint16_t kAskedEndingTicks = 18;
constexpr uint32_t kHeaderPauseMs = 500;
constexpr char kHexDigits[] = "0123456789abcdef";
// A cable without modem lines leaves CTS low for good; its binding says so.
const char* const kCtsStalled = "Tarvex: CTS low - three-wire? use ,nomodem ";

struct State {
  // CTS stayed low for a whole LinkTimeout with the carrier up: the line is
  // taken as dead for sending, as with a lost carrier, until CTS comes back.
  bool cts_stalled = false;
  // The program is ending; ending_stalled: one of its last bytes waited
  // for the transmitter in vain.
  bool ending = false;
  bool ending_stalled = false;
  bool stop_asked = false;   // ESC was pressed
  uint32_t ending_deadline = 0;  // all the last bytes wait until then at most
  std::vector<uint8_t> frame = std::vector<uint8_t>(kMaxEncodedSubpacket);
};
State state;

// Every wait of the link idles here, so ESC is seen within a poll or two
// wherever the program waits for the line, not only at the next header hunt.
void Idle() {
  CheckEscapeKey();
  platform::IdlePoll();
}

// A wait with a deadline sleeps until it, not tick by tick: the line, the
// keyboard and a signal end the sleep sooner.
void IdleUntil(uint32_t deadline) {
  CheckEscapeKey();
  platform::IdlePollUntil(deadline);
}

bool LineDead() { return state.cts_stalled || !PortCarrier(Link.Port); }

// SIGINT and SIGTERM stand for ESC, which the phases look for between byte
// waits: a pending one ends the wait as its time-out would, so that it is
// seen at once, not after up to a LinkTimeout of a quiet line.
bool StopRequested() { return platform::InterruptRequested(); }

void WaitForCts() {
  if (PortCTS(Link.Port)) {
    state.cts_stalled = false;
    return;
  }
  if (LineDead()) return;
  // An ending run's last bytes share one wait: CTS gets no LinkTimeout of
  // its own on top.
  uint32_t deadline = state.ending ? state.ending_deadline : DeadlineAfter(Link.LinkTimeout);
  while (!PortCTS(Link.Port)) {
    if (!PortCarrier(Link.Port)) return;
    if (!state.ending && StopRequested()) return;  // the phase takes it as ESC
    if (DeadlinePassed(deadline)) {
      state.cts_stalled = true;
      TransferStatus.StatusMessage = kCtsStalled;
      return;
    }
    IdleUntil(deadline);
  }
}

// Runs go to the port for as long as it takes them without a wait; a byte
// it does not take now goes through SendByte, which waits as it must.
void SendBytes(const uint8_t* bytes, int n) {
  int i = 0;
  while (i < n) {
    const uint16_t run = static_cast<uint16_t>(n - i > 0xFFFF ? 0xFFFF : n - i);
    const uint16_t done = PortWriteBytes(Link.Port, bytes + i, run);
    if (done > 0) state.cts_stalled = false;  // CTS was up
    i += done;
    if (i < n) SendByte(bytes[i++]);
  }
}

}  // namespace

void ResetLink() {
  ResetLinkState();
  state.cts_stalled = false;
  state.ending = false;
  state.ending_stalled = false;
  state.stop_asked = false;
}

void CheckEscapeKey() {
  // An ending run's last bytes wait on the line too; ESC there must not
  // start a second abort, and they wait only briefly on a line that stalls.
  if (state.ending || !ScrKeyPressed()) return;
  if ((ScrReadKey() & 0xFF) != kEscKey) return;  // other keys are dropped
  NoteStopAsked();
  BeginLinkEnding();
  SendCancel();
  FatalAbort("Escape Key pressed.          ");
}

void NoteStopAsked() { state.stop_asked = true; }

void BeginLinkEnding() {
  if (state.ending) return;
  state.ending = true;
  const bool asked = state.stop_asked || StopRequested();
  state.ending_deadline = DeadlineAfter(asked ? kAskedEndingTicks : kEndingTicks);
}

void SetOutgoingPosition(uint32_t position) { NumberToHeader(position, Link.OutgoingHeader); }

// The tick count runs from 0 to kTicksPerDay - 1 and wraps at midnight, so
// deadlines live on that circle; a deadline is passed when the clock is past
// it by less than half a day.
uint32_t DeadlineAfter(uint32_t ticks) {
  return static_cast<uint32_t>((uint64_t{platform::BiosTicks()} + ticks) % platform::kTicksPerDay);
}

bool DeadlinePassed(uint32_t deadline) {
  uint32_t now = platform::BiosTicks() % platform::kTicksPerDay;
  uint32_t past = (now + platform::kTicksPerDay - deadline) % platform::kTicksPerDay;
  return past != 0 && past < platform::kTicksPerDay / 2;
}

namespace {

// 0 once a byte is waiting, else RX_TIMEOUT or RX_NOCARRIER.
int AwaitByte(uint16_t ticks) {
  if (PortCharReady(Link.Port)) return 0;
  uint32_t deadline = DeadlineAfter(ticks);
  for (;;) {
    if (!PortCarrier(Link.Port)) return RX_NOCARRIER;
    if (PortCharReady(Link.Port)) return 0;
    if (DeadlinePassed(deadline) || StopRequested()) return RX_TIMEOUT;
    IdleUntil(deadline);
  }
}

}  // namespace

int ReadByteTimed(uint16_t ticks) {
  const int c = AwaitByte(ticks);
  return c < 0 ? c : PortReadByte(Link.Port);
}

int PeekByteTimed(uint16_t ticks) {
  const int c = AwaitByte(ticks);
  if (c < 0) return c;
  const uint8_t* raw = nullptr;
  return PortPeekBytes(Link.Port, raw) > 0 ? raw[0] : RX_TIMEOUT;
}

int ReadByte() {
  if (PortCharReady(Link.Port)) return PortReadByte(Link.Port);
  uint32_t deadline = DeadlineAfter(Link.LinkTimeout);
  for (;;) {
    if (PortCharReady(Link.Port)) return PortReadByte(Link.Port);
    if (DeadlinePassed(deadline) || StopRequested()) return RX_TIMEOUT;
    if (!PortCarrier(Link.Port)) return RX_NOCARRIER;
    IdleUntil(deadline);
  }
}

int ReadByteSkipFlow() {
  // Bytes already waiting are taken without a look at the clock: a hunt
  // through a long stream of them would otherwise poll the machine for
  // every byte, and a poll that sees nothing new at the line sleeps.
  while (PortCharReady(Link.Port)) {
    uint8_t b = PortReadByte(Link.Port);
    if (b != kXon && b != kXoff) return b;
    if (!PortCharReady(Link.Port)) break;
  }
  uint32_t deadline = DeadlineAfter(Link.LinkTimeout);
  for (;;) {
    while (PortCharReady(Link.Port)) {
      uint8_t b = PortReadByte(Link.Port);
      if (b != kXon && b != kXoff) return b;
      // Flow bytes that never stop coming do not stretch the wait either.
      if (DeadlinePassed(deadline)) return RX_TIMEOUT;
    }
    if (DeadlinePassed(deadline) || StopRequested()) return RX_TIMEOUT;
    if (!PortCarrier(Link.Port)) return RX_NOCARRIER;
    IdleUntil(deadline);
  }
}

// Up to 180 ticks for the transmitter, then CTS; then, as PortWriteByte
// does, the transmitter for as long as it takes: a slow far end (a TCP path
// to a slow line drains in bursts, a relay or a receiver may pause for tens
// of seconds) is waited for and no byte is dropped while the carrier is up.
// The host line itself counts a far end that takes nothing at all for long
// as a lost carrier, which ends the wait.
void SendByte(uint8_t b) {
  if (state.ending && state.ending_stalled && !PortTxReady(Link.Port)) return;
  if (!PortTxReady(Link.Port) && !LineDead()) {
    const uint32_t deadline = state.ending ? state.ending_deadline : DeadlineAfter(kTxReadyTicks);
    while (!PortTxReady(Link.Port) && !DeadlinePassed(deadline) && !LineDead()) {
      if (!state.ending && StopRequested()) return;
      IdleUntil(deadline);
    }
  }
  WaitForCts();
  // The transmitter is waited for while CTS is up, and for room in it in
  // any case: the driver's write waits with nothing to end it, so a line
  // that holds it (a remote port's flow control) would hold us for good.
  while (!PortTxEmpty(Link.Port) ||
         (!PortTxReady(Link.Port) && PortCTS(Link.Port) && PortCarrier(Link.Port))) {
    if (state.ending) {
      state.ending_stalled = true;
      return;
    }
    if (StopRequested() || !PortCarrier(Link.Port)) return;
    Idle();
  }
  PortWriteByte(Link.Port, b);
}

void StopAndBreak() {
  PortFlush(Link.Port);
  PortSendBreak(Link.Port);
}

void SendEscaped(uint8_t b) {
  if (NeedsEscape(b)) {
    SendByte(kCanByte);
    SendByte(static_cast<uint8_t>(b ^ 0x40));
  } else {
    SendByte(b);
  }
}

void SendHexByte(uint8_t b) {
  SendByte(static_cast<uint8_t>(kHexDigits[b >> 4]));
  SendByte(static_cast<uint8_t>(kHexDigits[b & 0x0F]));
}

void SendHexHeader(uint8_t type, const uint8_t header[4]) {
  uint8_t frame[kMaxHexHeader];
  SendBytes(frame, EncodeHexHeader(type, header, frame));
}

void SendBinaryHeader(uint8_t type, const uint8_t header[4]) {
  uint8_t frame[kMaxBinaryHeader];
  SendBytes(frame, EncodeBinaryHeader(type, header, frame));
  if (type != DATA) platform::DelayMs(kHeaderPauseMs);
}

void SendSubpacket(const uint8_t* buffer, int length, uint8_t end_code) {
  if (!PortCarrier(Link.Port)) FatalAbort("Carrier Lost             ");
  ShowActivity(" DATA ");
  if (Link.DataPhase < 1) TransferStatus.StartTicks = platform::BiosTicks();
  Link.DataPhase = 10;
  if (length < 0) length = 0;
  size_t room = 2 * static_cast<size_t>(length) + 10;
  if (state.frame.size() < room) state.frame.resize(room);
  SendBytes(state.frame.data(), EncodeSubpacket(buffer, length, end_code, state.frame.data()));
}
