/*
 * Moves bytes between a test and a platform::Line or a raw descriptor, in loops that run on the
 * steady clock until the wanted amount is through or a deadline passes. A single wait lasts a few
 * milliseconds at most, so the deadline is looked at often. The functions that read return
 * whatever came before the time-out, so the caller has to compare length or content; TransmitAll
 * and WriteFd report a time-out as false, when part of the data may already be out.
 */
#include "line_drive.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace line_test {
namespace {

using Clock = std::chrono::steady_clock;

bool Expired(Clock::time_point deadline) { return Clock::now() >= deadline; }

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

void WaitOn(platform::Line& line) {
  pollfd p{line.PollFd(), line.PollEvents(), 0};
  // A line without a descriptor gives poll nothing to watch, so a short sleep keeps the caller's
  // loop from spinning.
  if (p.fd < 0) {
    usleep(500);
    return;
  }
  poll(&p, 1, 1);
}

void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, 5);
}

}  // namespace

std::string ReceiveFor(platform::Line& line, size_t want, int timeout_ms) {
  std::string got;
  const auto deadline = After(timeout_ms);
  uint8_t buffer[512];
  while (got.size() < want && !Expired(deadline)) {
    // The cap leaves bytes beyond want in the line for a later call: with want 600, a first read
    // of 512 allows the next one 88.
    const size_t n = line.Receive(buffer, std::min(sizeof buffer, want - got.size()));
    if (n > 0) {
      got.append(reinterpret_cast<char*>(buffer), n);
    } else {
      line.Flush();
      WaitOn(line);
    }
  }
  return got;
}

bool TransmitAll(platform::Line& line, const std::string& data, int timeout_ms) {
  const auto deadline = After(timeout_ms);
  size_t done = 0;
  while (done < data.size()) {
    if (Expired(deadline)) return false;
    const size_t n =
        line.Transmit(reinterpret_cast<const uint8_t*>(data.data()) + done, data.size() - done);
    done += n;
    if (n == 0) {
      line.Flush();
      WaitOn(line);
    }
  }
  line.Flush();
  return true;
}

bool WaitCarrierLoss(platform::Line& line, int timeout_ms, std::string* received) {
  const auto deadline = After(timeout_ms);
  uint8_t buffer[512];
  while (!Expired(deadline)) {
    // Receiving comes before the status check, so bytes that arrive together with the loss still
    // reach the caller.
    const size_t n = line.Receive(buffer, sizeof buffer);
    if (n > 0 && received) received->append(reinterpret_cast<char*>(buffer), n);
    if (!line.Status().dcd) return true;
    if (n == 0) WaitOn(line);
  }
  return false;
}

std::string PumpLineToFd(platform::Line& line, const std::string& data, int fd, int timeout_ms) {
  const auto deadline = After(timeout_ms);
  size_t done = 0;
  std::string got;
  char buffer[4096];
  // Sending and reading alternate in one loop, so data larger than the buffers on the way cannot
  // block itself.
  while (got.size() < data.size() && !Expired(deadline)) {
    if (done < data.size()) {
      done += line.Transmit(reinterpret_cast<const uint8_t*>(data.data()) + done,
                            data.size() - done);
    }
    line.Flush();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      // Zero means the other side has closed; a failed read is simply tried again until the
      // deadline.
      if (n == 0) break;
    }
  }
  return got;
}

std::string PumpFdToLine(int fd, const std::string& data, platform::Line& line, int timeout_ms) {
  const auto deadline = After(timeout_ms);
  size_t done = 0;
  std::string got;
  uint8_t buffer[4096];
  while (got.size() < data.size() && !Expired(deadline)) {
    pollfd p{fd, POLLOUT, 0};
    if (done < data.size() && poll(&p, 1, 0) > 0) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
    const size_t n = line.Receive(buffer, sizeof buffer);
    got.append(reinterpret_cast<char*>(buffer), n);
    if (n == 0) WaitOn(line);
  }
  return got;
}

std::string ReadFd(int fd, size_t want, int timeout_ms) {
  std::string got;
  const auto deadline = After(timeout_ms);
  char buffer[4096];
  while (got.size() < want && !Expired(deadline)) {
    WaitFd(fd, POLLIN);
    // WaitFd drops its result, so this second poll decides whether to read; without it a blocking
    // descriptor could hold the loop past its deadline.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  return got;
}

bool WriteFd(int fd, const std::string& data, int timeout_ms) {
  const auto deadline = After(timeout_ms);
  size_t done = 0;
  while (done < data.size()) {
    if (Expired(deadline)) return false;
    WaitFd(fd, POLLOUT);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return true;
}

// The first 256 bytes are 0 to 255 in order, so for n up to 256 the seed has no effect. The rest
// come from a linear congruential generator whose unsigned arithmetic wraps, so equal arguments
// give equal text. Bits 16 to 23 are taken because the lowest bits of such a generator repeat
// quickly. With seed 0, x goes from 1 to 1103527590 and byte 256 is 0xC6.
std::string Pattern(size_t n, unsigned seed) {
  std::string out;
  out.reserve(n);
  for (int v = 0; v < 256 && out.size() < n; ++v) out.push_back(static_cast<char>(v));
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>(x >> 16));
  }
  return out;
}

}  // namespace line_test
