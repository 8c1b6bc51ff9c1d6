// Telnet on top of a TCP line: IAC doubled and undoubled, binary mode
// negotiated both ways, option negotiation answered without disturbing the data.
#pragma once
#include <deque>
#include <memory>
#include <vector>

#include "platform/line.h"

namespace platform {

class TelnetLine : public Line {
 public:
  explicit TelnetLine(std::unique_ptr<Line> inner);

  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t Transmit(const uint8_t* buffer, size_t n) override;
  size_t Queued() override;
  void DiscardOutput() override;
  ModemStatus Status() override;
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  void SetBreak(bool on) override;
  void Restore() override;
  std::string Describe() const override;
  int PollFd() const override;
  short PollEvents() const override;

  // Binary mode as negotiated: our sending side and the peer's.
  bool SendingBinary() const { return we_binary_; }
  bool ReceivingBinary() const { return they_binary_; }

 private:
  void Negotiate(uint8_t verb, uint8_t option);
  void Reply(uint8_t verb, uint8_t option);
  bool FlushControl();
  size_t Decode(const uint8_t* in, size_t n, uint8_t* out, size_t room);

  std::unique_ptr<Line> inner_;
  std::vector<uint8_t> control_;   // negotiation replies, sent before further data
  std::vector<uint8_t> pending_;   // encoded data the inner line has not taken yet
  std::vector<uint8_t> raw_;       // received bytes not yet decoded
  enum class In { Data, Iac, Verb, Sub, SubIac, Cr } state_ = In::Data;
  uint8_t verb_ = 0;
  bool we_binary_ = false;
  bool they_binary_ = false;
  bool we_sga_ = false;
  bool they_sga_ = false;
  bool they_echo_ = false;
  bool we_offered_binary_ = true;  // our WILL sent at the start
  bool we_offered_sga_ = true;
  bool we_asked_binary_ = true;    // our DO sent at the start
  bool we_asked_sga_ = true;
};

}  // namespace platform
