// Opening bound lines and putting a UART in front of each.
#include <unistd.h>

#include "platform/line_binding.h"
#include "platform/line_socket.h"
#include "platform/line_stdio.h"
#include "platform/line_tty.h"

extern char** environ;

namespace platform {
namespace {

void NoticeOnStderr(const std::string& text) {
  const std::string line = text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere else to say it; the wait goes on regardless.
  }
}

}  // namespace

std::unique_ptr<Line> OpenBoundLine(const LineBinding& b, const LineNotice& notice,
                                    std::string& error) {
  std::unique_ptr<FdLine> line;
  std::string why;
  const LineNotice tell = [&](const std::string& text) {
    if (notice) notice(b.variable + ": " + text);
  };
  switch (b.form) {
    case LineForm::Tty:
      line = OpenTtyLine(b.target, why);
      break;
    case LineForm::Tcp:
      line = ConnectTcpLine(b.target, b.port, b.wait_seconds, why);
      break;
    case LineForm::Listen:
      line = ListenTcpLine(b.target, b.port, b.wait_seconds, tell, why);
      break;
    case LineForm::Stdio:
      line = OpenStdioLine(why);
      break;
    case LineForm::Fd:
      line = OpenFdLine(b.fd, why);
      break;
  }
  if (!line) {
    error = b.variable + "=" + b.value + ": " + why;
    return nullptr;
  }
  line->SetModemLinesIgnored(b.no_modem_lines);
  return line;
}

bool BindLinesFromEnvironment(std::string& error, uint16_t only_base, const LineNotice& notice,
                              int only_irq) {
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<LineBinding> bindings;
  if (!ParseLineBindings(environment, bindings, error)) return false;
  const LineNotice tell = notice ? notice : LineNotice(NoticeOnStderr);
  for (const LineBinding& b : bindings) {
    if (only_base != 0 && b.base != only_base) continue;
    const int irq = only_base != 0 && only_irq > 0 && !b.irq_given ? only_irq : b.irq;
    if (irq == 0) {
      error = b.variable + "=" + b.value + ": no COM port has its UART at that address; " +
              "give the card's IRQ with ,irq=N";
      return false;
    }
    std::unique_ptr<Line> line = OpenBoundLine(b, tell, error);
    if (!line) return false;
    if (!AttachUart(b.base, irq, std::move(line), b.chip)) {
      error = b.variable + ": there is a UART at that address already";
      return false;
    }
  }
  return true;
}

}  // namespace platform
