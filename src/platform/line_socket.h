// Socket lines: tcp:HOST:PORT (we call out), listen:[HOST:]PORT (we wait,
// bounded, for one caller) and fd:N (a descriptor our caller handed us: a
// connected stream socket, or a terminal). Socket buffers are kept small
// (4 KiB asked each way, which the kernel doubles) so that little is in
// flight, and Nagle is off so that a short frame goes out at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_fd.h"

namespace platform {

// host: a name or an address ("[::1]" or "::1" for IPv6). Gives up after
// wait_seconds.
std::unique_ptr<FdLine> ConnectTcpLine(const std::string& host, uint16_t port, int wait_seconds,
                                       std::string& error);
// host "" listens on every address (IPv6 and IPv4). notice is told, once,
// what the line waits for (with the port the kernel chose when port is 0).
// Ends with an error when no caller came within wait_seconds or SIGINT or
// SIGTERM arrived.
std::unique_ptr<FdLine> ListenTcpLine(const std::string& host, uint16_t port, int wait_seconds,
                                      const LineNotice& notice, std::string& error);
// A connected stream socket or a terminal at descriptor fd.
std::unique_ptr<FdLine> OpenFdLine(int fd, std::string& error);

// The pieces, for tests.
void TuneSocket(int fd);
int OpenTcpListener(const std::string& host, uint16_t port, uint16_t& bound_port,
                    std::string& error);
// The connected socket, or -1 with error. peer gets the caller's address.
int AcceptOneCaller(int listener, int wait_ms, std::string& peer, std::string& error);

}  // namespace platform
