// What a test sees of a serial port's locks from outside the program.
#pragma once
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// A lock file's contents for a process: ten right-aligned digits and a newline.
inline std::string Pid10(int pid) {
  char text[16];
  snprintf(text, sizeof text, "%10d\n", pid);
  return text;
}

// TIOCEXCL as another program finds it.
inline bool Exclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int on = 0;
  if (fd >= 0) {
    ioctl(fd, TIOCGEXCL, &on);
    close(fd);
  }
  return on != 0;
}
