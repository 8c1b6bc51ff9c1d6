// A network serial port (the ,rfc2217 binding option): telnet with the
// COM-PORT-OPTION of RFC 2217, so that what the program does to its UART
// reaches the remote port and the remote port's modem lines come back.
//
//   divisor latch          SET-BAUDRATE (the nearest standard rate)
//   line control register  SET-DATASIZE, SET-PARITY, SET-STOPSIZE
//   DTR, RTS, break        SET-CONTROL; no flow control on the server, as
//                          the driver does RTS/CTS itself, as on a tty
//   FIFO resets            PURGE-DATA (receive: 1, transmit: 2)
//   CTS, DSR, DCD, RI      NOTIFY-MODEMSTATE (SET-MODEMSTATE-MASK asks for
//                          them); until the first one they read up
//
// WILL COM-PORT-OPTION goes out at once; commands wait for the server's DO
// and then go with the whole state at that moment. Only the opening waits,
// bounded, for the server's answer and its first report of the lines
// (AwaitRemotePort); after that nothing waits for an answer: a server may
// leave a command unanswered. A server that refuses
// the option (DONT or WONT) leaves a plain telnet line, where dropping DTR
// hangs up; said once through the notice. With nomodem the remote port's
// lines are not asked for and read up.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/line_telnet.h"

namespace platform {

class Rfc2217Line : public TelnetLine {
 public:
  // notice: said when the server refuses the option.
  Rfc2217Line(std::unique_ptr<Line> inner, bool no_modem_lines, LineNotice notice,
              BinaryNotice binary_notice = nullptr);

  // Takes nothing while the server asked us to hold (FLOWCONTROL-SUSPEND).
  size_t Transmit(const uint8_t* buffer, size_t n) override;
  ModemStatus Status() override;
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  void SetBreak(bool on) override;
  void DiscardOutput() override;
  void PurgeReceived() override;
  std::string Describe() const override;
  // The remote port's serial line paces it, however fast the network is.
  bool PacedByHost() const override { return false; }
  bool Fast() const override { return false; }

  // The server agreed to the option, or refused it.
  bool Agreed() const { return state_ == State::Agreed; }
  bool Refused() const { return state_ == State::Refused; }
  // The server has reported the remote port's modem lines at least once.
  bool ModemStateKnown() const { return modem_known_; }

 protected:
  void OptionChanged(OptionSide side, uint8_t option, TelnetOptions::Change change) override;
  void Subnegotiation(const std::vector<uint8_t>& body) override;

 private:
  enum class State { Asked, Agreed, Refused };

  void Command(uint8_t code, const std::vector<uint8_t>& value);
  void SendSettings();
  void SendModemControl();

  bool no_modem_lines_;
  LineNotice notice_;
  State state_ = State::Asked;

  // The UART's state as the program set it, and what the server was told.
  uint32_t rate_ = 0;
  uint8_t lcr_ = 0x03;
  bool settings_known_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  bool break_on_ = false;
  uint32_t sent_rate_ = 0;
  int sent_lcr_ = -1;
  int sent_dtr_ = -1;
  int sent_rts_ = -1;
  bool sent_break_ = false;

  bool suspended_ = false;
  bool modem_known_ = false;
  uint8_t modem_state_ = 0;
};

// The RFC 2217 values of a line control register: data size 5 to 8;
// parity 1 none, 2 odd, 3 even, 4 mark, 5 space; stop size 1 one, 2 two,
// 3 one and a half (two stop bits with five data bits).
struct ComPortFormat {
  uint8_t data_size;
  uint8_t parity;
  uint8_t stop_size;
};
ComPortFormat ComPortFormatOf(uint8_t lcr);

}  // namespace platform
