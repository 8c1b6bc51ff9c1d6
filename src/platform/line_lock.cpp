#include "platform/line_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/exit_reason.h"
#include "platform/plain_file.h"

namespace platform {
namespace {

const char kDefaultLockDirectory[] = "/run/lock";
constexpr int kAttempts = 4;
constexpr useconds_t kBeingWrittenUs = 200000;

bool Alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string Holder(int pid) {
  if (pid <= 0) return "in use by another program";
  std::string text = "in use by process " + std::to_string(pid);
  const std::string name = ProcessName(pid);
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

// The start of a lock file: opened as every file the program writes is,
// without following a link or waiting on a FIFO, and read only if it is a
// regular file. Its links are not counted: a lock made by link(), ours or
// another program's, has two names for a moment. Async-signal-safe; -1
// when it is no regular file to read.
ssize_t ReadLockFile(const char* file, char* text, size_t size) {
  const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text, size);
  close(fd);
  return n;
}

// Digits after blanks; the old binary form (a 4-byte int) is read too.
int ParsePid(const char* text, ssize_t n) {
  if (n == 4 && (text[0] < ' ' || text[1] < ' ')) {
    int pid = 0;
    memcpy(&pid, text, sizeof pid);
    return pid > 0 ? pid : 0;
  }
  ssize_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  long pid = 0;
  bool digits = false;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 0x7FFFFFFF) return 0;
    digits = true;
  }
  return digits ? static_cast<int>(pid) : 0;
}

// The process holding a flock on the file fd is open on, from /proc/locks.
int FlockHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  FILE* locks = fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  char line[256];
  int found = 0;
  while (found == 0 && fgets(line, sizeof line, locks) != nullptr) {
    char kind[16] = {};
    int pid = 0;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long inode = 0;
    if (strstr(line, "->") != nullptr) continue;  // a waiter, not the holder
    if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &dev_major, &dev_minor, &inode) != 5) {
      continue;
    }
    if (strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && dev_major == major(st.st_dev) &&
        dev_minor == minor(st.st_dev) && pid != getpid()) {
      found = pid;
    }
  }
  fclose(locks);
  return found;
}

// The number of the pseudo-terminal whose slave is rdev (devpts slaves have
// majors 136 to 143), or -1.
int PtyIndex(dev_t rdev) {
  const unsigned m = major(rdev);
  if (m < 136 || m > 143) return -1;
  return static_cast<int>((m - 136) * 256 + minor(rdev));
}

// The process whose descriptors are in fds also holds the master of
// pseudo-terminal index: it provides the port (socat, a terminal server)
// rather than using it.
bool HoldsMaster(const std::string& fds, const std::string& fdinfo, int index) {
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  const std::string wanted = "tty-index:\t" + std::to_string(index) + "\n";
  while (!found) {
    const dirent* fd = readdir(dir);
    if (fd == nullptr) break;
    struct stat st {};
    if (fd->d_name[0] == '.' || stat((fds + "/" + fd->d_name).c_str(), &st) != 0) continue;
    if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(5, 2)) continue;  // not a ptmx
    FILE* info = fopen((fdinfo + "/" + fd->d_name).c_str(), "re");
    if (info == nullptr) continue;
    char line[128];
    while (!found && fgets(line, sizeof line, info) != nullptr) found = wanted == line;
    fclose(info);
  }
  closedir(dir);
  return found;
}

// Another process with the character device rdev open, by its descriptors;
// with past_masters, not one that also holds the master of a pseudo-terminal.
int OpenedBy(dev_t rdev, bool past_masters = false) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  const int self = getpid();
  const int index = past_masters ? PtyIndex(rdev) : -1;
  while (found == 0) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    const int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    const std::string fds = base + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* fd = readdir(dir)) {
      struct stat st {};
      if (fd->d_name[0] == '.' || stat((fds + "/" + fd->d_name).c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
        found = pid;
        break;
      }
    }
    closedir(dir);
    if (found != 0 && index >= 0 && HoldsMaster(fds, base + "/fdinfo", index)) found = 0;
  }
  closedir(proc);
  return found;
}

int OpenedByFd(int fd, bool past_masters = false) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? OpenedBy(st.st_rdev, past_masters) : 0;
}

// What stands under a lock file's name when it is no regular file.
const char* EntryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::string NotALockFile(const std::string& file, mode_t mode) {
  return file + " is " + EntryKind(mode) + ", not a lock file: remove it to use the port";
}

// The name uucp-style programs (cu, the uucp tools) lock a device under:
// its last name alone, LCK..18 for /dev/pts/18.
std::string UucpLockFileName(const std::string& device) {
  std::string path = device;
  if (char* real = realpath(device.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  return "LCK.." + path.substr(path.rfind('/') + 1);
}

}  // namespace

TtyLock::~TtyLock() {
  if (!file_.empty()) RemoveOwnLockFile(file_.c_str());
}

TtyLock::TtyLock(TtyLock&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }

TtyLock& TtyLock::operator=(TtyLock&& other) noexcept {
  if (this != &other) {
    if (!file_.empty()) RemoveOwnLockFile(file_.c_str());
    file_ = std::move(other.file_);
    other.file_.clear();
  }
  return *this;
}

std::string LockDirectory() {
  const char* dir = getenv("TARVEX_LOCK_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : kDefaultLockDirectory;
}

std::string LockFileName(const std::string& device) {
  std::string path = device;
  if (char* real = realpath(device.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  const std::string dev = "/dev/";
  std::string name;
  if (path.compare(0, dev.size(), dev) == 0) {
    name = path.substr(dev.size());
  } else {
    name = path.substr(path.rfind('/') + 1);
  }
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return "LCK.." + name;
}

std::string ProcessName(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return "";
  char name[64] = {};
  const bool got = fgets(name, sizeof name, f) != nullptr;
  fclose(f);
  if (!got) return "";
  std::string text = name;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int LockFileProcess(const std::string& file) {
  char text[64];
  const ssize_t n = ReadLockFile(file.c_str(), text, sizeof text);
  return n > 0 ? ParsePid(text, n) : 0;
}

namespace {

// A lock file under name, when there is one: false, with why, when it names
// a live process or is no lock file at all; a stale one of our own name is
// removed (false in gone when that fails).
bool LockFileFree(const std::string& file, bool ours, bool& gone, std::string& error) {
  gone = true;
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) {
    error = NotALockFile(file, st.st_mode);
    return false;
  }
  int pid = LockFileProcess(file);
  if (pid == 0 && time(nullptr) - st.st_mtime < 2) {
    usleep(kBeingWrittenUs);  // another program may be writing it now
    pid = LockFileProcess(file);
  }
  // Naming us before we took it, it is a dead program's whose id we got.
  if (Alive(pid) && pid != getpid()) {
    error = Holder(pid) + "; lock file " + file;
    return false;
  }
  // Stale: its process is gone. Another program's name is its to clear.
  if (ours && unlink(file.c_str()) != 0 && errno != ENOENT) gone = false;
  return true;
}

}  // namespace

bool TakeLockFile(const std::string& device, TtyLock& lock, std::string& error) {
  const std::string dir = LockDirectory();
  const std::string file = dir + "/" + LockFileName(device);
  const std::string uucp = dir + "/" + UucpLockFileName(device);
  const std::string temp = dir + "/LTMP." + std::to_string(getpid());
  if (file.size() >= kLockFileMax) return true;  // too long to be removed after a signal
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool gone = true;
    if (uucp != file && !LockFileFree(uucp, false, gone, error)) return false;
    if (!LockFileFree(file, true, gone, error)) return false;
    if (!gone) return true;  // the directory is not ours to change: flock and TIOCEXCL guard alone
    PlainRefusal why = PlainRefusal::None;
    const int fd = OpenPlainFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, why);
    if (fd < 0) {
      if (why == PlainRefusal::Exists) {
        struct stat st {};
        if (unlink(temp.c_str()) != 0 && lstat(temp.c_str(), &st) == 0) {
          error = NotALockFile(temp, st.st_mode);
          return false;
        }
        continue;
      }
      return true;  // the directory takes no file of ours: flock and TIOCEXCL guard alone
    }
    char text[16];
    const int len = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = write(fd, text, len) == len;
    fchmod(fd, 0644);  // readable by every program that checks it, whatever the umask
    close(fd);
    if (!written) {
      unlink(temp.c_str());
      return true;
    }
    // link() makes the lock appear whole or not at all.
    const int linked = link(temp.c_str(), file.c_str());
    const int err = errno;
    unlink(temp.c_str());
    if (linked == 0) {
      lock.file_ = file;
      return true;
    }
    if (err != EEXIST) return true;
  }
  error = "in use: its lock file " + file + " keeps coming back";
  return false;
}

bool LockOpenTty(int fd, const std::string& device, std::string& error) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    int pid = FlockHolder(fd);
    if (pid == 0) pid = OpenedByFd(fd);
    error = Holder(pid);
    return false;
  }
  // Set with no lock file naming a live process, no flock held and no one
  // else holding the device but the pseudo-terminal's own provider, it was
  // left by a program that was killed: a pseudo-terminal keeps it while its
  // master is open, and it would shut out every later user of the port.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    const int pid = OpenedByFd(fd, true);
    if (pid != 0) {
      error = Holder(pid) + " (opened for exclusive use)";
      return false;
    }
    ioctl(fd, TIOCNXCL);
    AddExitNotice(device + " was marked for exclusive use with no lock file, flock or other " +
                  "program holding it, as a killed run leaves it: the mark was cleared");
  }
  ioctl(fd, TIOCEXCL);
  return true;
}

std::string InUseMessage(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return Holder(0);
  const int pid = OpenedBy(st.st_rdev, true);
  if (pid != 0 || PtyIndex(st.st_rdev) < 0) return Holder(pid) + " (opened for exclusive use)";
  return "marked for exclusive use with no lock file naming a live process and no other program "
         "holding it, as a killed run leaves it: only root may open it and clear the mark";
}

void KeepLock(const TtyLock& lock, bool exclusive, SavedFdModes& modes) {
  modes.exclusive = exclusive;
  const std::string& file = lock.File();
  if (file.size() < sizeof modes.lock_file) memcpy(modes.lock_file, file.c_str(), file.size() + 1);
}

void RemoveOwnLockFile(const char* file) {
  char text[64];
  const ssize_t n = ReadLockFile(file, text, sizeof text);
  if (n > 0 && ParsePid(text, n) == getpid()) unlink(file);
}

}  // namespace platform
