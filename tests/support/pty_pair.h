// A pseudo-terminal pair for the tests: the slave as a program's tty, the
// master as the far end of its cable.
#pragma once
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

struct Pty {
  int master = -1;
  int slave = -1;
  // Raw, as a terminal program sets up the serial port it hands over.
  explicit Pty(bool raw) {
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    if (raw) {
      termios tio{};
      tcgetattr(slave, &tio);
      cfmakeraw(&tio);
      tcsetattr(slave, TCSANOW, &tio);
    }
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  std::string Path() const { return ttyname(slave); }
  int TakeMaster() {
    const int fd = master;
    master = -1;
    return fd;
  }
  void CloseSlave() {
    close(slave);
    slave = -1;
  }
};
