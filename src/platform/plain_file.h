// Opening a file the program writes, where other users may put things (a
// download directory, /run/lock, a shared home): the last name is never
// followed as a link, no open waits (a FIFO, a device), and what the
// descriptor holds must be a regular file with this one name, or the file
// is refused. Async-signal-safe: no allocation, only system calls.
#pragma once
#include <sys/types.h>

namespace platform {

enum class PlainRefusal {
  None,
  Missing,     // no such file, and it was not to be created
  Exists,      // O_EXCL, and something has the name
  Link,        // a symbolic link, dangling or not
  NotAFile,    // a directory, FIFO, device or socket
  OtherNames,  // a regular file with more than one link
  Other,       // anything else; errno tells
};

// flags: O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT, O_EXCL or O_APPEND as
// wanted; never O_TRUNC, which would empty a file before it is checked
// (ftruncate after). The descriptor is close-on-exec and blocking, or -1
// with why set and errno telling the kind.
int OpenPlainFile(const char* path, int flags, mode_t mode, PlainRefusal& why);

// The check alone, on a descriptor already open.
PlainRefusal CheckPlainFile(int fd);

// What the refused name is, for a message: "a symbolic link" and the like.
const char* PlainRefusalText(PlainRefusal why);

}  // namespace platform
