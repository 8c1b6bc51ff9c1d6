// The line on stdin and stdout, the way BBS software and terminal programs
// start a protocol driver: a socket (the same one on both), two pipes, or a
// terminal (the serial port itself, or a pseudo-terminal of the host).
// Nothing but protocol bytes may then go to stdout, and nothing to stderr
// either (under a pty host it is the line too). The descriptors are shared
// with our caller: their modes are put back at the end and they are never
// closed.
#pragma once
#include <memory>
#include <string>

#include "platform/line_fd.h"

namespace platform {

std::unique_ptr<FdLine> OpenStdioLine(std::string& error);

// stdin is this process's controlling terminal: with the line there, the
// screen and keyboard must keep off it (the run is headless).
bool StdioIsControllingTerminal();

}  // namespace platform
