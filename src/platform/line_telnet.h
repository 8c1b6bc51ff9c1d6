// Telnet on top of a TCP line (the ,telnet binding option): IAC doubled and
// undoubled, binary mode offered both ways, option negotiation by RFC
// 1143's Q method (telnet_options.h) without disturbing the data.
//
// Binary mode is taken as on from the start, in both directions, until the
// peer refuses it (WONT or DONT BINARY): a socket handed over by a BBS has
// usually been negotiated already, and a peer that has agreed before never
// answers our offer again. Outside binary mode CR goes as CR NUL and a
// received CR NUL is CR, as a network virtual terminal has it. Debian's
// telnetd turns its binary mode off before a door starts and passes the
// door's 8-bit bytes that way; a peer that strips or translates them
// fails the transfer instead, so the change is told (and the telling taken
// back if binary mode comes back both ways).
//
// Echo goes as the two sides of a call have it: the answering side (a door
// on the raw socket, fd:N or stdio, and listen:) offers to echo, so that the
// caller's client neither echoes locally nor sends our bytes back, and the
// calling side (tcp:) asks the far end for it; neither side ever echoes, and
// the other half of ECHO is refused. Every option other than BINARY,
// SUPPRESS-GO-AHEAD and ECHO is refused.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/line.h"
#include "platform/telnet_options.h"

namespace platform {

// Which end of the call we are: the one that called out, or the one that
// took the call.
enum class TelnetSide { Calling, Answering };

// Told when the peer refuses binary mode or turns it off, and when it is
// on again both ways (binary then true).
using BinaryNotice = std::function<void(const std::string& text, bool binary)>;

class TelnetLine : public Line {
 public:
  explicit TelnetLine(std::unique_ptr<Line> inner, TelnetSide side = TelnetSide::Calling,
                      BinaryNotice binary_notice = nullptr);

  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t Transmit(const uint8_t* buffer, size_t n) override;
  size_t Queued() override;
  size_t SendCeiling() const override { return inner_->SendCeiling(); }
  // Drops our own encoded bytes that have not reached the inner line, never
  // half of an IAC IAC or CR NUL pair. What the inner line holds stays: it
  // may end inside such a pair, and a lone IAC would turn the next byte into
  // a command.
  void DiscardOutput() override;
  void Flush() override;
  bool InProcess() const override { return inner_->InProcess(); }
  // A telnet session to a fast host is as fast as its socket.
  bool PacedByHost() const override { return inner_->PacedByHost(); }
  bool Fast() const override { return inner_->Fast(); }
  uint32_t InitialRate() override { return inner_->InitialRate(); }
  ModemStatus Status() override;
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  void SetBreak(bool on) override;
  // Encoded bytes still waiting go to the inner line first (half a second
  // at most).
  void Restore() override;
  std::string Describe() const override;
  int PollFd() const override;
  short PollEvents() const override;
  int PollFdOut() const override { return inner_->PollFdOut(); }
  void Polled(short revents) override { inner_->Polled(revents); }

  // Binary mode as the negotiation has it: our sending side and the peer's.
  bool SendingBinary() const;
  bool ReceivingBinary() const;
  // Reads what the peer has sent so far, answering its commands; the data
  // waits for Receive. For a wait before the line is in use.
  void Pump();

 protected:
  // A side of an option changed; the subclass acts on its own options.
  virtual void OptionChanged(OptionSide /*side*/, uint8_t /*option*/,
                             TelnetOptions::Change /*change*/) {}
  // Our request to enable a side; the peer may ask for it too from then on.
  void Request(OptionSide side, uint8_t option);
  // A subnegotiation's bytes after IAC SB, IAC IAC undoubled, without IAC SE.
  virtual void Subnegotiation(const std::vector<uint8_t>& /*body*/) {}
  // Telnet commands to send, after the data taken so far.
  void SendControl(const std::vector<uint8_t>& bytes);

 private:
  static constexpr size_t kSubLimit = 64;     // longer subnegotiations are cut
  static constexpr size_t kHoldLimit = 16384;  // data Pump keeps, at most

  void Negotiate(uint8_t verb, uint8_t option);
  void TellBinary(TelnetOptions::Change change);
  bool FlushControl();
  void Hand(std::vector<uint8_t>& bytes, std::vector<uint8_t>* seconds);
  size_t Decode(const uint8_t* in, size_t n, uint8_t* out, size_t room);

  std::unique_ptr<Line> inner_;
  std::vector<uint8_t> control_;  // negotiation replies, sent before further data
  std::vector<uint8_t> pending_;  // encoded data the inner line has not taken yet
  std::vector<uint8_t> second_;   // per pending byte: 1 when it ends a two-byte pair
  std::vector<uint8_t> raw_;      // received bytes not yet decoded
  std::vector<uint8_t> held_;     // decoded by Pump, not yet received
  std::vector<uint8_t> sub_;      // the subnegotiation being received
  enum class In { Data, Iac, Verb, Sub, SubIac, Cr } state_ = In::Data;
  uint8_t verb_ = 0;
  TelnetOptions options_;
  BinaryNotice binary_notice_;
  bool binary_off_told_ = false;
};

}  // namespace platform
