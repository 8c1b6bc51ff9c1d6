// An in-process null-modem cable for tests: two Line ends, each the far side
// of the other. Wired like a null modem: one end's RTS is the other's CTS,
// its DTR the other's DSR and DCD.
//
// Usage: attach one end to a UART and keep the other to play the peer.
//
//   auto [ours, peer] = platform::MakeLinePair();
//   platform::PairLine* far = peer.get();          // the test keeps ownership
//   platform::AttachUart(0x3F8, 4, std::move(ours));
//   far->Inject("hello");                          // the program will receive it
//   ... run the code under test ...
//   std::string sent = far->TakeReceived();        // what the program wrote
//   far->SetCarrier(false);                        // program sees DCD low
//   far->SetCts(false);                            // program sees CTS low
//   far->InjectWithStatus(0x41, 0x08);             // a byte with a framing error
//   far->InjectWithStatus(0x00, 0x10);             // a break
//   far->FarRts();                                 // the program's RTS
//
// A scripted peer: far->SetScript(fn) runs fn each time the program's UART
// asks its end for bytes, takes bytes or reads the modem lines (that is at
// nearly every port access, tick read or delay outside an interrupt while
// the UART can take bytes, and at every modem status read), so fn can
// answer what the program wrote. Under the virtual
// clock, SetVirtualClockHook is the other way to act as time passes. The
// script may use PairLine calls and the clock, not the driver.
//
// Both ends can also be attached to two UARTs of one machine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/line.h"

namespace platform {

struct PairShared;

class PairLine : public Line {
 public:
  PairLine(std::shared_ptr<PairShared> shared, int side);
  ~PairLine() override;

  // ---- Line
  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t ReceiveWithStatus(uint8_t* buffer, uint8_t* status, size_t n) override;
  bool ReportsStatus() const override { return true; }
  // Takes what fits in the cable's capacity (see MakeLinePair).
  size_t Transmit(const uint8_t* buffer, size_t n) override;
  size_t Queued() override;  // sent by this end, not yet taken by the other
  void DiscardOutput() override;
  ModemStatus Status() override;
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  void SetBreak(bool on) override;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool InProcess() const override { return true; }
  std::string Describe() const override { return "pair"; }

  // ---- playing the peer
  // Bytes for the other end, whatever the capacity.
  void Inject(const std::string& bytes);
  // One byte with its line-status error bits (0x02 overrun, 0x04 parity,
  // 0x08 framing, 0x10 break).
  void InjectWithStatus(uint8_t byte, uint8_t status);
  // What the other end has sent to this one, taken (breaks left out).
  std::string TakeReceived();
  size_t Available() const;  // bytes waiting for this end
  // This end's lines as the other end sees them.
  void SetCarrier(bool up);  // our DTR: the other's DSR and DCD
  void SetCts(bool up);      // our RTS: the other's CTS
  void SetRing(bool on);     // the other's RI
  // The cable is cut: both ends lose carrier, CTS and DSR; bytes already
  // on the way can still be read, bytes sent from now on are dropped.
  void Hangup();
  // The other end as this one sees it.
  bool FarDtr() const;
  bool FarRts() const;
  bool FarBreak() const;   // break held now
  int FarBreaks() const;   // breaks started so far
  uint32_t FarRate() const;  // from its SetLineSettings (0 before any)
  uint8_t FarLcr() const;
  // Runs fn whenever the other end's UART polls (see above); null to stop.
  void SetScript(std::function<void()> fn);

 private:
  void RunScript();
  std::shared_ptr<PairShared> shared_;
  int side_;
};

// capacity: bytes each direction holds before Transmit takes no more (the
// kernel buffers of a real line).
std::pair<std::unique_ptr<PairLine>, std::unique_ptr<PairLine>> MakeLinePair(
    size_t capacity = 4096);

}  // namespace platform
