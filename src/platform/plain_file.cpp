#include "platform/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

PlainRefusal KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return PlainRefusal::Link;
  if (!S_ISREG(st.st_mode)) return PlainRefusal::NotAFile;
  // Another name for the same file may be anywhere on the file system,
  // another user's file among them.
  if (st.st_nlink != 1) return PlainRefusal::OtherNames;
  return PlainRefusal::None;
}

int ErrnoOf(PlainRefusal why) {
  switch (why) {
    case PlainRefusal::Link:
      return ELOOP;
    case PlainRefusal::NotAFile:
      return EISDIR;
    case PlainRefusal::OtherNames:
      return EMLINK;
    default:
      return EINVAL;
  }
}

int Refused(PlainRefusal kind, PlainRefusal& why) {
  why = kind;
  errno = ErrnoOf(kind);
  return -1;
}

PlainRefusal KindOfError(int err) {
  switch (err) {
    case ENOENT:
      return PlainRefusal::Missing;
    case EEXIST:
      return PlainRefusal::Exists;
    case ELOOP:  // O_NOFOLLOW met a link
      return PlainRefusal::Link;
    case EISDIR:
    case ENXIO:  // a FIFO without a reader, a device without its driver
    case ENODEV:
      return PlainRefusal::NotAFile;
    default:
      return PlainRefusal::Other;
  }
}

}  // namespace

PlainRefusal CheckPlainFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return PlainRefusal::Other;
  return KindOf(st);
}

int OpenPlainFile(const char* path, int flags, mode_t mode, PlainRefusal& why) {
  why = PlainRefusal::None;
  if ((flags & O_TRUNC) != 0) return Refused(PlainRefusal::Other, why);
  // What has the name is looked at before it is opened: opening a device
  // does things of its own. With O_EXCL the open itself takes nothing there.
  struct stat st {};
  if ((flags & O_EXCL) == 0 && lstat(path, &st) == 0 && KindOf(st) != PlainRefusal::None) {
    return Refused(KindOf(st), why);
  }
  int fd = -1;
  do {
    fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    why = KindOfError(errno);
    return -1;
  }
  // The name may have changed between the look and the open.
  const PlainRefusal kind = CheckPlainFile(fd);
  if (kind != PlainRefusal::None) {
    close(fd);
    return Refused(kind, why);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const char* PlainRefusalText(PlainRefusal why) {
  switch (why) {
    case PlainRefusal::None:
      return "a regular file";
    case PlainRefusal::Missing:
      return "missing";
    case PlainRefusal::Exists:
      return "there already";
    case PlainRefusal::Link:
      return "a symbolic link";
    case PlainRefusal::NotAFile:
      return "not a regular file";
    case PlainRefusal::OtherNames:
      return "a file with other names (hard links)";
    case PlainRefusal::Other:
      break;
  }
  return "not to be opened";
}

}  // namespace platform
