// Which host line stands behind which emulated UART, from the environment.
//
//   TARVEX_COM1 ... TARVEX_COM8  the UART at that COM port's default base
//                                address and IRQ: COM1 3F8/4, COM2 2F8/3,
//                                COM3 3E8/4, COM4 2E8/3, COM5 2B8/3,
//                                COM6 2B8/2, COM7 2F8/2, COM8 278/2
//   TARVEX_PORT_<hex>            a card at another address (the
//                                BASE_ADDRESS key), e.g. TARVEX_PORT_3E0;
//                                its IRQ is that of the COM port with that
//                                default address, else the configured one
//                                (IRQ_LINE), else give irq=N
//
// Value: LINE[,OPTION]...
//   LINE    tty:PATH            a serial port or other terminal device,
//                               ours alone while the run lasts (line_lock.h)
//           tcp:HOST:PORT       call out (HOST may be [v6-address])
//           listen:[HOST:]PORT  wait for one caller (every address when no
//                               HOST is given)
//           stdio               the line on stdin and stdout
//           fd:N                a connected socket or a terminal at
//                               descriptor N, handed over by the caller
//   OPTION  chip=8250|16450|16550|16550A  the UART on the card (16550A if
//                               not given; 16550: the first one, whose FIFO
//                               does not work)
//           irq=N               the card's IRQ line, 1 to 15
//           nomodem             the cable has no modem lines (three-wire):
//                               CTS, DSR and DCD read up
//           telnet              the connection speaks telnet (tcp, listen,
//                               fd or stdio): IAC doubled, binary mode;
//                               tcp is the calling side, the rest answer
//           rfc2217             tcp or listen: a network serial port, telnet
//                               with RFC 2217's COM-PORT-OPTION (rate, word
//                               format, DTR, RTS, break and purges to the
//                               remote port, its modem lines back)
//           wait=SECONDS        listen: how long to wait for the caller;
//                               tcp: for the connection; a serial port:
//                               for the carrier and CTS (60 if not given);
//                               any line: how long a far end may take
//                               nothing before it is a lost carrier (60
//                               at least)
//
// A serial port with modem lines (not nomodem) must show the carrier (DCD)
// and CTS when the run starts: a low one is waited for, with a notice, and
// then named with its fix, rather than stalling the transfer.
//
// An empty value binds nothing. COM2 and COM7 share a base address, as do
// COM5 and COM6: two bindings on one address are an error.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/line_rfc2217.h"
#include "platform/uart.h"

namespace platform {

enum class LineForm { Tty, Tcp, Listen, Stdio, Fd };

struct LineBinding {
  std::string variable;  // TARVEX_COM1
  std::string value;     // as given
  LineForm form = LineForm::Stdio;
  std::string target;    // tty: the path; tcp and listen: the host ("" for any)
  uint16_t port = 0;     // tcp and listen
  int fd = -1;           // fd:N
  uint16_t base = 0;
  int irq = 0;             // 0: not known from the address
  bool irq_given = false;  // irq=N, which outweighs the configuration's IRQ
  UartChip chip = UartChip::Ns16550A;
  bool no_modem_lines = false;
  bool telnet = false;
  bool rfc2217 = false;  // implies telnet
  int wait_seconds = 60;
};

constexpr int kDefaultLineWaitSeconds = 60;

// One variable; false with a message naming the variable when it is not a
// binding of the forms above.
bool ParseLineBinding(const std::string& variable, const std::string& value,
                      LineBinding& binding, std::string& error);
// Every binding among environment strings ("NAME=VALUE"; other names are
// left alone), COM ports first, checked against each other: two on one
// address, or two on the same stdio or descriptor, are an error.
bool ParseLineBindings(const std::vector<std::string>& environment,
                       std::vector<LineBinding>& bindings, std::string& error);

// Opens the host line of a binding (a listen line waits for its caller; a
// network serial port for its server's answer and, unless nomodem, for the
// remote port's DCD and CTS as a serial port does), with its options
// applied. later: where the line may say something once the run has begun
// (a server refusing RFC 2217); never the screen, which the program draws
// on then. screen: where a telnet line tells that the peer turned binary
// mode off (also kept for the exit reason); it must draw without
// disturbing the program's own writes.
std::unique_ptr<Line> OpenBoundLine(const LineBinding& binding, const LineNotice& notice,
                                    std::string& error, const LineNotice& later = nullptr,
                                    const LineNotice& screen = nullptr);

// Raises DTR and RTS and waits up to wait_seconds for DCD and CTS to be
// up, telling notice once when it has to wait. False, with what is missing
// and how to mend it in error, when they stay low or SIGINT or SIGTERM ends
// the wait.
bool AwaitModemLines(Line& line, int wait_seconds,
                     const LineNotice& notice, std::string& error);
// The same for a network serial port, after a few seconds at most for its
// server to answer COM-PORT-OPTION and a second for its first report of the
// remote port's lines (none: they read up). A server that never answers (a
// raw TCP port, say) is named in a notice and the run goes on.
bool AwaitRemotePort(Rfc2217Line& line, int wait_seconds, const LineNotice& notice,
                     std::string& error);

// Program control calls this once, before PortOpen. It reads the process
// environment, opens the host line of each binding and attaches a UART with
// that line at the binding's address and IRQ. With only_base not 0, only the
// binding at that base address is opened (so a listen line of a port the
// run does not use is not waited for); the others are still checked. A port
// without a binding has no UART: its address reads 0xFF and PortOpen finds
// nothing there. only_irq, when not 0, is the IRQ the driver will use at
// only_base (the IRQ_LINE key): the card there takes it unless its binding
// names one with irq=N. notice announces a wait for a caller or a carrier
// (null: a line on stderr, unless stderr may be the line: with a binding on
// stdio, or on a terminal or socket that stderr is too, nothing is said);
// when given, it is the screen's, and also shows a telnet peer turning
// binary mode off during the run.
// On false, error holds one line for the user and the run should
// end with error level 1.
bool BindLinesFromEnvironment(std::string& error, uint16_t only_base = 0,
                              const LineNotice& notice = nullptr, int only_irq = 0);

}  // namespace platform
