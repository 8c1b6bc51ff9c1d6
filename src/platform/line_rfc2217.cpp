#include "platform/line_rfc2217.h"

#include "platform/line_tty.h"

namespace platform {
namespace {

using namespace telnet;
constexpr uint8_t COM_PORT_OPTION = 44;
// Client to server; the server's answers and notifications add 100.
constexpr uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                  SET_CONTROL = 5, NOTIFY_MODEMSTATE = 7, FLOWCONTROL_SUSPEND = 8,
                  FLOWCONTROL_RESUME = 9, SET_MODEMSTATE_MASK = 11, PURGE_DATA = 12;
constexpr uint8_t kFromServer = 100;
// SET-CONTROL values.
constexpr uint8_t NO_FLOW_CONTROL = 2, BREAK_ON = 6, BREAK_OFF = 7, DTR_ON = 9, DTR_OFF = 10,
                  RTS_ON = 12, RTS_OFF = 13;
// PURGE-DATA values: what the remote port received, what it is to send.
constexpr uint8_t PURGE_RECEIVED = 1, PURGE_TRANSMIT = 2;
constexpr uint8_t kEveryModemLine = 0xFF;
constexpr uint8_t kNoModemLine = 0x00;

}  // namespace

ComPortFormat ComPortFormatOf(uint8_t lcr) {
  ComPortFormat f{};
  f.data_size = static_cast<uint8_t>(5 + (lcr & 0x03));
  f.stop_size = (lcr & 0x04) ? ((lcr & 0x03) == 0 ? 3 : 2) : 1;
  if (!(lcr & 0x08)) {
    f.parity = 1;
  } else if (lcr & 0x20) {
    f.parity = (lcr & 0x10) ? 5 : 4;  // stick parity: space when even is set
  } else {
    f.parity = (lcr & 0x10) ? 3 : 2;
  }
  return f;
}

Rfc2217Line::Rfc2217Line(std::unique_ptr<Line> inner, bool no_modem_lines, LineNotice notice,
                         BinaryNotice binary_notice)
    : TelnetLine(std::move(inner), TelnetSide::Calling, std::move(binary_notice)),
      no_modem_lines_(no_modem_lines),
      notice_(std::move(notice)) {
  // The server's side of the option stays refused: we are no access server.
  Request(OptionSide::Ours, COM_PORT_OPTION);
}

void Rfc2217Line::Command(uint8_t code, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> bytes = {IAC, SB, COM_PORT_OPTION, code};
  for (uint8_t b : value) {
    bytes.push_back(b);
    if (b == IAC) bytes.push_back(IAC);
  }
  bytes.push_back(IAC);
  bytes.push_back(SE);
  SendControl(bytes);
}

void Rfc2217Line::OptionChanged(OptionSide side, uint8_t option, TelnetOptions::Change change) {
  if (side != OptionSide::Ours || option != COM_PORT_OPTION) return;
  if (change == TelnetOptions::Change::Enabled) {
    state_ = State::Agreed;
    SendSettings();
    return;
  }
  state_ = State::Refused;
  suspended_ = false;
  // A plain telnet line from now on: DTR is the connection's again.
  TelnetLine::SetModemControl(dtr_, rts_);
  if (notice_) {
    notice_("the server refuses RFC 2217 (COM-PORT-OPTION): a plain telnet line; "
            "the remote port keeps its own rate and modem lines");
  }
}

void Rfc2217Line::Subnegotiation(const std::vector<uint8_t>& body) {
  if (body.size() < 2 || body[0] != COM_PORT_OPTION || state_ == State::Refused) return;
  const uint8_t code = body[1];
  if (code == kFromServer + NOTIFY_MODEMSTATE && body.size() >= 3) {
    modem_state_ = body[2];
    modem_known_ = true;
  } else if (code == kFromServer + FLOWCONTROL_SUSPEND) {
    suspended_ = true;
  } else if (code == kFromServer + FLOWCONTROL_RESUME) {
    suspended_ = false;
  }
  // Answers to our commands are not waited for, so they need no look.
}

void Rfc2217Line::SendSettings() {
  Command(SET_MODEMSTATE_MASK, {no_modem_lines_ ? kNoModemLine : kEveryModemLine});
  Command(SET_CONTROL, {NO_FLOW_CONTROL});
  if (settings_known_) SetLineSettings(rate_, lcr_);
  SendModemControl();
}

void Rfc2217Line::SendModemControl() {
  if (state_ != State::Agreed) return;
  if (sent_dtr_ != static_cast<int>(dtr_)) Command(SET_CONTROL, {dtr_ ? DTR_ON : DTR_OFF});
  if (sent_rts_ != static_cast<int>(rts_)) Command(SET_CONTROL, {rts_ ? RTS_ON : RTS_OFF});
  if (sent_break_ != break_on_) Command(SET_CONTROL, {break_on_ ? BREAK_ON : BREAK_OFF});
  sent_dtr_ = dtr_;
  sent_rts_ = rts_;
  sent_break_ = break_on_;
}

void Rfc2217Line::SetLineSettings(uint32_t rate, uint8_t lcr) {
  if (rate > 0) rate_ = rate;
  lcr_ = lcr & 0x3F;
  settings_known_ = true;
  if (state_ != State::Agreed) return;
  uint32_t chosen = 0;
  if (rate_ > 0) NearestSpeed(rate_, chosen);
  if (chosen != 0 && chosen != sent_rate_) {
    Command(SET_BAUDRATE, {static_cast<uint8_t>(chosen >> 24), static_cast<uint8_t>(chosen >> 16),
                           static_cast<uint8_t>(chosen >> 8), static_cast<uint8_t>(chosen)});
    sent_rate_ = chosen;
  }
  if (sent_lcr_ != lcr_) {
    const ComPortFormat f = ComPortFormatOf(lcr_);
    Command(SET_DATASIZE, {f.data_size});
    Command(SET_PARITY, {f.parity});
    Command(SET_STOPSIZE, {f.stop_size});
    sent_lcr_ = lcr_;
  }
}

void Rfc2217Line::SetModemControl(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
  if (state_ == State::Refused) {
    TelnetLine::SetModemControl(dtr, rts);
    return;
  }
  // DTR belongs to the remote port, not to the connection; a lowered RTS
  // still leaves the bytes with the host, so they push back on the server.
  TelnetLine::SetModemControl(true, rts);
  SendModemControl();
}

void Rfc2217Line::SetBreak(bool on) {
  break_on_ = on;
  SendModemControl();
}

ModemStatus Rfc2217Line::Status() {
  ModemStatus s = TelnetLine::Status();
  if (!s.dcd || no_modem_lines_ || !modem_known_ || state_ == State::Refused) return s;
  s.cts = (modem_state_ & 0x10) != 0;
  s.dsr = (modem_state_ & 0x20) != 0;
  s.ri = (modem_state_ & 0x40) != 0;
  s.dcd = (modem_state_ & 0x80) != 0;
  return s;
}

size_t Rfc2217Line::Transmit(const uint8_t* buffer, size_t n) {
  if (suspended_) {
    Flush();
    return 0;
  }
  return TelnetLine::Transmit(buffer, n);
}

void Rfc2217Line::DiscardOutput() {
  TelnetLine::DiscardOutput();
  if (state_ == State::Agreed) Command(PURGE_DATA, {PURGE_TRANSMIT});
}

void Rfc2217Line::PurgeReceived() {
  if (state_ == State::Agreed) Command(PURGE_DATA, {PURGE_RECEIVED});
}

std::string Rfc2217Line::Describe() const { return "RFC 2217 " + TelnetLine::Describe(); }

}  // namespace platform
