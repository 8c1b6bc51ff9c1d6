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

// Another process with the character device rdev open, by its descriptors.
int OpenedBy(dev_t rdev) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  const int self = getpid();
  while (found == 0) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    const int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == self) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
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
  }
  closedir(proc);
  return found;
}

int OpenedByFd(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? OpenedBy(st.st_rdev) : 0;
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
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[64];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  return n > 0 ? ParsePid(text, n) : 0;
}

bool TakeLockFile(const std::string& device, TtyLock& lock, std::string& error) {
  const std::string dir = LockDirectory();
  const std::string file = dir + "/" + LockFileName(device);
  const std::string temp = dir + "/LTMP." + std::to_string(getpid());
  if (file.size() >= kLockFileMax) return true;  // too long to be removed after a signal
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0) {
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
      // Stale: its process is gone.
      if (unlink(file.c_str()) != 0 && errno != ENOENT) return true;
    }
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        unlink(temp.c_str());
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

bool LockOpenTty(int fd, std::string& error) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    int pid = FlockHolder(fd);
    if (pid == 0) pid = OpenedByFd(fd);
    error = Holder(pid);
    return false;
  }
  // Set with no one else holding the device, it was left by a program that
  // died (a pseudo-terminal keeps it while its master is open).
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    const int pid = OpenedByFd(fd);
    if (pid != 0) {
      error = Holder(pid) + " (opened for exclusive use)";
      return false;
    }
  }
  ioctl(fd, TIOCEXCL);
  return true;
}

std::string InUseMessage(const std::string& device) {
  struct stat st {};
  const int pid = stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? OpenedBy(st.st_rdev) : 0;
  return Holder(pid) + " (opened for exclusive use)";
}

void KeepLock(const TtyLock& lock, bool exclusive, SavedFdModes& modes) {
  modes.exclusive = exclusive;
  const std::string& file = lock.File();
  if (file.size() < sizeof modes.lock_file) memcpy(modes.lock_file, file.c_str(), file.size() + 1);
}

void RemoveOwnLockFile(const char* file) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char text[64];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n > 0 && ParsePid(text, n) == getpid()) unlink(file);
}

}  // namespace platform
