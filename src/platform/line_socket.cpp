#include "platform/line_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/host_clock.h"
#include "platform/line_tty.h"

namespace platform {
namespace {

constexpr int kSocketBuffer = 4096;
constexpr uint64_t kKeyLookMs = 100;

std::string Errno(int err) { return strerror(err); }

// Host for getaddrinfo: brackets of an IPv6 literal taken off.
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
    // Built piece by piece: GCC 12 misreads the chained operator+ here.
    std::string out = "[";
    out += text;
    out += "]:";
    out += std::to_string(port);
    return out;
  }
  return text;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Waits for events on fd until the deadline; false on time-out or a
// SIGINT/SIGTERM, with error set.
bool WaitFor(int fd, short events, uint64_t deadline_ms, const std::string& what,
             std::string& error) {
  for (;;) {
    const uint64_t now_ms = MonotonicMicros() / 1000;
    if (now_ms >= deadline_ms) {
      error = what;
      return false;
    }
    pollfd p{fd, events, 0};
    // Short enough that ESC at the keyboard is seen within a second.
    const int left = static_cast<int>(std::min<uint64_t>(deadline_ms - now_ms, kKeyLookMs));
    const int rc = poll(&p, 1, left);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      error = what + ": " + Errno(errno);
      return false;
    }
    if (InterruptRequested()) {
      error = "interrupted while waiting";
      return false;
    }
    if (EscapeTyped()) {
      error = "ESC pressed while waiting";
      return false;
    }
  }
}

uint64_t DeadlineMs(int wait_seconds) {
  return MonotonicMicros() / 1000 + static_cast<uint64_t>(wait_seconds > 0 ? wait_seconds : 0) * 1000;
}

int ListenOn(const sockaddr* sa, socklen_t len, int family, std::string& error) {
  Descriptor listener(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener.Get();
  if (fd < 0) {
    error = Errno(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  TuneSocket(fd);
  if (bind(fd, sa, len) != 0 || listen(fd, 1) != 0) {
    error = Errno(errno);
    return -1;
  }
  return listener.Release();
}

}  // namespace

void TuneSocket(int fd) {
  const int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly off TCP
}

int OpenTcpListener(const std::string& host, uint16_t port, uint16_t& bound_port,
                    std::string& error) {
  int fd = -1;
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(port);
    fd = ListenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, error);
    if (fd < 0) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      any.sin_port = htons(port);
      fd = ListenOn(reinterpret_cast<sockaddr*>(&any), sizeof any, AF_INET, error);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(BareHost(host).c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      error = "cannot listen on " + host + ": " + gai_strerror(rc);
      return -1;
    }
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ListenOn(a->ai_addr, a->ai_addrlen, a->ai_family, error);
    }
    freeaddrinfo(found);
  }
  if (fd < 0) {
    error = "cannot listen on port " + std::to_string(port) + ": " + error;
    return -1;
  }
  bound_port = BoundPort(fd);
  return fd;
}

int AcceptOneCaller(int listener, int wait_ms, std::string& peer, std::string& error) {
  const uint64_t deadline = MonotonicMicros() / 1000 + static_cast<uint64_t>(wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    if (!WaitFor(listener, POLLIN, deadline, "no caller came", error)) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      TuneSocket(fd);
      peer = AddressText(reinterpret_cast<sockaddr*>(&ss));
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
      error = "cannot take the call: " + Errno(errno);
      return -1;
    }
  }
}

std::unique_ptr<FdLine> ListenTcpLine(const std::string& host, uint16_t port, int wait_seconds,
                                      const LineNotice& notice, std::string& error) {
  uint16_t bound = 0;
  Descriptor listener(OpenTcpListener(host, port, bound, error));
  if (!listener.Valid()) return nullptr;
  const std::string where = (host.empty() ? "port " : host + " port ") + std::to_string(bound);
  if (notice) {
    notice("waiting up to " + std::to_string(wait_seconds) + " s for a caller on " + where);
  }
  std::string peer;
  const int fd = AcceptOneCaller(listener.Get(), wait_seconds * 1000, peer, error);
  listener.Reset();
  if (fd < 0) {
    if (error == "no caller came") {
      error += " to " + where + " within " + std::to_string(wait_seconds) + " s";
    }
    return nullptr;
  }
  auto line = std::make_unique<FdLine>(fd, fd, FdOwnership::Owned,
                                       "listen:" + where + " (caller " + peer + ")");
  if (!line->Prepare(error)) return nullptr;
  return line;
}

std::unique_ptr<FdLine> ConnectTcpLine(const std::string& host, uint16_t port, int wait_seconds,
                                       std::string& error) {
  const std::string name = "tcp:" + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(BareHost(host).c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot find " + host + ": " + gai_strerror(rc);
    return nullptr;
  }
  const uint64_t deadline = DeadlineMs(wait_seconds);
  Descriptor sock;
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr && !sock.Valid(); a = a->ai_next) {
    sock.Reset(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    const int fd = sock.Get();
    if (fd < 0) {
      why = Errno(errno);
      continue;
    }
    TuneSocket(fd);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      std::string wait_error;
      int err = errno;
      if (err == EINPROGRESS && WaitFor(fd, POLLOUT, deadline, "timed out", wait_error)) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else if (err == EINPROGRESS) {
        why = wait_error;
        sock.Reset();
        break;
      }
      if (err != 0) {
        why = Errno(err);
        sock.Reset();
      }
    }
  }
  freeaddrinfo(found);
  if (!sock.Valid()) {
    error = "cannot connect to " + host + " port " + std::to_string(port) + ": " + why;
    return nullptr;
  }
  const int fd = sock.Release();
  auto line = std::make_unique<FdLine>(fd, fd, FdOwnership::Owned, name);
  if (!line->Prepare(error)) return nullptr;
  return line;
}

std::unique_ptr<FdLine> OpenFdLine(int fd, std::string& error) {
  const std::string name = "fd:" + std::to_string(fd);
  // Standard descriptors are never closed, lest the next open take their place.
  const FdOwnership ownership = fd <= 2 ? FdOwnership::Stdio : FdOwnership::Inherited;
  std::unique_ptr<FdLine> line;
  switch (KindOfFd(fd)) {
    case FdKind::Closed:
      error = name + ": descriptor " + std::to_string(fd) + " is not open";
      return nullptr;
    case FdKind::Socket: {
      int type = 0;
      socklen_t len = sizeof type;
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
        error = name + " is not a stream socket";
        return nullptr;
      }
      int listening = 0;
      len = sizeof listening;
      if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) {
        error = name + " is a listening socket, not a connection";
        return nullptr;
      }
      TuneSocket(fd);
      line = std::make_unique<FdLine>(fd, fd, ownership, name);
      break;
    }
    case FdKind::Tty:
      line = std::make_unique<TtyLine>(fd, fd, ownership, name);
      break;
    case FdKind::Pipe:
      error = name + " is a pipe, which goes one way only; a line needs a socket or a terminal";
      return nullptr;
    case FdKind::Other:
      error = name + " is neither a socket nor a terminal";
      return nullptr;
  }
  if (!line->Prepare(error)) return nullptr;
  return line;
}

}  // namespace platform
