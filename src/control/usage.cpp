#include "control/usage.h"

#include <unistd.h>

#include "platform/cp437.h"
#include "platform/dos.h"
#include "screen/version.h"

const char* const kUsageText =
    "usage: tarvex S -Pn -Brate|-Cconnect PATTERN...   send the files matching each pattern\n"
    "       tarvex S -Pn -Brate|-Cconnect @CONTROLFILE send the files a control file names\n"
    "       tarvex R -Pn -Brate|-Cconnect [DIRECTORY/] receive a batch\n"
    "       tarvex SETUPn                              write the configuration of port n\n"
    "       tarvex --help | --version\n"
    "n is the port (1 to 8); TARVEX_COMn names its host line (tty:PATH, tcp:HOST:PORT,\n"
    "listen:[HOST:]PORT, stdio or fd:N). Exit status 0 when the transfer succeeded, else 1.\n"
    "See tarvex(1) and t_help.\n";

std::string VersionLine() { return "tarvex " + platform::Cp437ToUtf8(kVersionText) + "\n"; }

namespace {
void Say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

void AnswerLongOption() {
  if (platform::ParamCount() != 1) return;
  const std::string first = platform::ParamStr(1);
  if (first == "--help") Say(kUsageText);
  else if (first == "--version") Say(VersionLine());
  else return;
  _exit(0);  // nothing was started that an exit handler would have to undo
}
