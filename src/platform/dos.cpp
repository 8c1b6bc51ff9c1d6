#include "platform/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/plain_file.h"

#include "platform/signal_wake.h"

namespace platform {

ExitHandler ExitProc = nullptr;
int ExitCode = 0;
void* ErrorAddr = nullptr;

namespace {

std::vector<std::string> g_words;
int g_last_error = 0;

constexpr int kMaxExitFns = 16;
void (*g_platform_exit[kMaxExitFns])() = {};
int g_platform_exit_count = 0;
void (*g_signal_restore[kMaxExitFns])() = {};
volatile sig_atomic_t g_signal_restore_count = 0;

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_hangup = 0;

bool Fail() {
  g_last_error = errno;
  return false;
}

void RunSignalRestore() {
  const int count = g_signal_restore_count;
  std::atomic_signal_fence(std::memory_order_acquire);
  for (int i = count - 1; i >= 0; --i) g_signal_restore[i]();
}

void OnInterrupt(int) {
  g_interrupts = g_interrupts + 1;
  WakeFromSignal();
  // A user who presses Ctrl-C three times wants out now, whatever the program waits for.
  if (g_interrupts >= 3) {
    RunSignalRestore();
    _exit(1);
  }
}

void OnHangup(int) {
  g_hangup = 1;
  WakeFromSignal();
}

void OnCrash(int sig) {
  RunSignalRestore();
  signal(sig, SIG_DFL);
  raise(sig);
}

uint32_t DosTimeOf(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) return PackDosTime(1980, 1, 1, 0, 0, 0);
  if (year > 2107) return PackDosTime(2107, 12, 31, 23, 59, 58);
  return PackDosTime(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool SplitPattern(const std::string& pattern, std::string& dir, std::string& name) {
  size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = pattern;
  } else {
    dir = slash == 0 ? "/" : pattern.substr(0, slash);
    name = pattern.substr(slash + 1);
  }
  return !name.empty();
}

bool MatchFrom(const char* p, const char* n) {
  while (*p) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return true;
      for (const char* s = n; *s; ++s) {
        if (MatchFrom(p, s)) return true;
      }
      return MatchFrom(p, n + strlen(n));
    }
    if (!*n) return false;
    if (*p != '?' && std::toupper(static_cast<unsigned char>(*p)) !=
                         std::toupper(static_cast<unsigned char>(*n))) {
      return false;
    }
    ++p;
    ++n;
  }
  return !*n;
}

}  // namespace

// ---- command line and environment

void SetCommandLine(int argc, char** argv) {
  g_words.assign(argv, argv + argc);
}

void SetCommandLine(const std::vector<std::string>& words) { g_words = words; }

int ParamCount() { return g_words.empty() ? 0 : static_cast<int>(g_words.size()) - 1; }

std::string ParamStr(int index) {
  if (index < 0 || index >= static_cast<int>(g_words.size())) return "";
  return g_words[index];
}

std::string GetEnv(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value ? value : "";
}

std::string CurrentDirectory() {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) return "./";
  std::string dir = buffer;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// ---- files

namespace {

FileRefusal g_refusal = FileRefusal::None;

bool Refuse(FileRefusal why) {
  g_refusal = why;
  return Fail();
}

FileRefusal RefusalOf(PlainRefusal why) {
  switch (why) {
    case PlainRefusal::Exists:
      return FileRefusal::NameTaken;
    case PlainRefusal::Link:
      return FileRefusal::Link;
    case PlainRefusal::NotAFile:
      return FileRefusal::NotAFile;
    case PlainRefusal::OtherNames:
      return FileRefusal::OtherNames;
    default:
      return FileRefusal::Other;
  }
}

// A file the program writes: never through a link, never a special file,
// never one with other names.
bool OpenChecked(DosFile& file, const std::string& path, int flags) {
  g_refusal = FileRefusal::None;
  PlainRefusal why = PlainRefusal::None;
  const int fd = OpenPlainFile(path.c_str(), flags, 0666, why);
  if (fd < 0) return Refuse(RefusalOf(why));
  file.fd.Reset(fd);
  file.path = path;
  return true;
}

}  // namespace

bool FileOpen(DosFile& file, const std::string& path, OpenMode mode) {
  if (mode == OpenMode::WriteOnly) return OpenChecked(file, path, O_WRONLY);
  // Read, or only tried for both as DOS tries a file: a link is followed.
  int flags = mode == OpenMode::ReadOnly ? O_RDONLY : O_RDWR;
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Devices, pipes and directories are no files to transfer.
    close(fd);
    errno = EISDIR;
    return Fail();
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.fd.Reset(fd);
  file.path = path;
  return true;
}

bool FileCreate(DosFile& file, const std::string& path) {
  // Emptied only once it is known to be a file of its own.
  if (!OpenChecked(file, path, O_RDWR | O_CREAT)) return false;
  if (ftruncate(file.fd.Get(), 0) != 0) {
    Fail();
    file.fd.Reset();
    return false;
  }
  return true;
}

bool FileAppendOpen(DosFile& file, const std::string& path) {
  return OpenChecked(file, path, O_WRONLY | O_CREAT | O_APPEND);
}

bool FileCreateNew(DosFile& file, const std::string& path) {
  // O_EXCL takes no link, dangling or not, and no name already there.
  return OpenChecked(file, path, O_RDWR | O_CREAT | O_EXCL);
}

bool FileOpenInPlace(DosFile& file, const std::string& path) {
  if (!OpenChecked(file, path, O_RDWR)) return false;
  // The DOS read-only attribute refuses writing, root included.
  struct stat st {};
  if (fstat(file.fd.Get(), &st) != 0 || (st.st_mode & S_IWUSR) == 0) {
    file.fd.Reset();
    errno = EACCES;
    return Refuse(FileRefusal::Other);
  }
  return true;
}

bool FileLockExclusive(DosFile& file) {
  g_refusal = FileRefusal::None;
  while (flock(file.fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Refuse(FileRefusal::Locked);
    // A file system without locks cannot tell of another writer; the file
    // is written as it would be without one.
    return true;
  }
  return true;
}

FileRefusal LastFileRefusal() { return g_refusal; }

const char* RefusedNameKind() {
  switch (g_refusal) {
    case FileRefusal::Link:
      return PlainRefusalText(PlainRefusal::Link);
    case FileRefusal::NotAFile:
      return PlainRefusalText(PlainRefusal::NotAFile);
    case FileRefusal::OtherNames:
      return PlainRefusalText(PlainRefusal::OtherNames);
    default:
      return nullptr;
  }
}

bool RegularFileAt(const std::string& path, int64_t& size) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail();
  if (!S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

bool FileCreateTemporary(DosFile& file, const std::string& beside) {
  std::string name = beside + ".XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail();
  if (CheckPlainFile(fd) != PlainRefusal::None) {
    close(fd);
    errno = EEXIST;
    return Fail();
  }
  // As a file created in place would be: what the user's umask leaves of 0666.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file.fd.Reset(fd);
  file.path = name;
  return true;
}

bool FileReplace(DosFile& file, const std::string& path) {
  const std::string written = file.path;
  bool ok = fsync(file.fd.Get()) == 0 || Fail();
  ok = FileClose(file) && ok;
  if (ok && rename(written.c_str(), path.c_str()) != 0) ok = Fail();
  if (!ok) unlink(written.c_str());
  return ok;
}

bool FileErase(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail();
  return true;
}

bool FileRead(DosFile& file, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (got < count) {
    ssize_t n = read(file.fd.Get(), p + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return true;
}

bool FileWrite(DosFile& file, const void* buffer, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = write(file.fd.Get(), p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (n == 0) {
      errno = ENOSPC;
      return Fail();
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool FileSeek(DosFile& file, int64_t position) {
  if (position < 0) {
    errno = EINVAL;
    return Fail();
  }
  if (lseek(file.fd.Get(), position, SEEK_SET) < 0) return Fail();
  return true;
}

int64_t FileSize(DosFile& file) {
  struct stat st {};
  if (fstat(file.fd.Get(), &st) != 0) {
    Fail();
    return -1;
  }
  return st.st_size;
}

bool FileClose(DosFile& file) {
  if (!file.fd.Valid()) return true;
  const int rc = close(file.fd.Release());
  if (rc != 0 && errno != EINTR) return Fail();
  return true;
}

bool FileGetTime(DosFile& file, uint32_t& dos_time) {
  struct stat st {};
  if (fstat(file.fd.Get(), &st) != 0) return Fail();
  dos_time = DosTimeOf(st.st_mtime);
  return true;
}

namespace {

// Both times of a file set to the DOS local date-time; false when the host
// cannot represent it.
bool TimesOf(uint32_t dos_time, struct timespec (&times)[2]) {
  int year, month, day, hour, minute, second;
  UnpackDosTime(dos_time, year, month, day, hour, minute, second);
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) {
    errno = EINVAL;
    return false;
  }
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return true;
}

}  // namespace

bool FileSetTime(const std::string& path, uint32_t dos_time) {
  struct timespec times[2];
  if (!TimesOf(dos_time, times)) return Fail();
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail();
  return true;
}

bool FileSetTime(DosFile& file, uint32_t dos_time) {
  struct timespec times[2];
  if (!TimesOf(dos_time, times)) return Fail();
  if (futimens(file.fd.Get(), times) != 0) return Fail();
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int LastDosError() { return g_last_error; }

// ---- DOS packed date-time

uint32_t PackDosTime(int year, int month, int day, int hour, int minute, int second) {
  uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(month) << 5) |
                  static_cast<uint32_t>(day);
  uint32_t time = (static_cast<uint32_t>(hour) << 11) | (static_cast<uint32_t>(minute) << 5) |
                  static_cast<uint32_t>(second / 2);
  return (date << 16) | (time & 0xFFFF);
}

void UnpackDosTime(uint32_t dos_time, int& year, int& month, int& day, int& hour, int& minute,
                   int& second) {
  uint32_t date = dos_time >> 16;
  uint32_t time = dos_time & 0xFFFF;
  year = 1980 + static_cast<int>(date >> 9);
  month = static_cast<int>((date >> 5) & 0x0F);
  day = static_cast<int>(date & 0x1F);
  hour = static_cast<int>(time >> 11);
  minute = static_cast<int>((time >> 5) & 0x3F);
  second = static_cast<int>((time & 0x1F) * 2);
}

// ---- directory search

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // As on DOS, "NAME.*" also finds NAME without an extension, and "*.*" finds everything.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    return MatchFrom(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  }
  return MatchFrom(pattern.c_str(), name.c_str());
}

bool FindFiles(const std::string& pattern, std::vector<FindRecord>& matches) {
  matches.clear();
  std::string dir, name;
  if (!SplitPattern(pattern, dir, name)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return Fail();
  while (struct dirent* entry = readdir(d)) {
    std::string entry_name = entry->d_name;
    if (entry_name.empty() || entry_name[0] == '.') continue;
    if (!WildcardMatch(name, entry_name)) continue;
    std::string full = (dir == "/" ? "" : dir) + "/" + entry_name;
    struct stat st {};
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FindRecord record;
    record.name = entry_name;
    record.size = st.st_size;
    record.time = DosTimeOf(st.st_mtime);
    matches.push_back(record);
  }
  closedir(d);
  std::sort(matches.begin(), matches.end(),
            [](const FindRecord& a, const FindRecord& b) { return a.name < b.name; });
  return !matches.empty();
}

bool FindFirstFile(const std::string& pattern, FindRecord& found) {
  std::vector<FindRecord> matches;
  if (!FindFiles(pattern, matches)) return false;
  found = matches.front();
  return true;
}

int32_t FreeSpace(const std::string& path) {
  struct statvfs vfs {};
  std::string where = path.empty() ? "." : path;
  // A directory that is not there is on the file system of its nearest
  // parent, as a missing directory on DOS is on its drive: the space is
  // that one's, and creating the file is what fails.
  while (statvfs(where.c_str(), &vfs) != 0) {
    if (errno != ENOENT || where == "." || where == "/") {
      Fail();
      return 0;
    }
    while (where.size() > 1 && where.back() == '/') where.pop_back();
    size_t slash = where.rfind('/');
    where = slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
  }
  unsigned long long bytes =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  return bytes > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int32_t>(bytes);
}

// ---- exit chain

void AtPlatformExit(void (*fn)()) {
  if (g_platform_exit_count < kMaxExitFns) g_platform_exit[g_platform_exit_count++] = fn;
}

namespace {
void (*g_final_words)() = nullptr;
}  // namespace

void AtFinalWords(void (*fn)()) { g_final_words = fn; }

void AtSignalRestore(void (*fn)()) {
  if (g_signal_restore_count < kMaxExitFns) {
    g_signal_restore[g_signal_restore_count] = fn;
    // A handler that sees the new count sees the entry too.
    std::atomic_signal_fence(std::memory_order_release);
    g_signal_restore_count = g_signal_restore_count + 1;
  }
}

[[noreturn]] void Halt(int code) {
  ExitCode = code;
  // Each handler hands over to the one before it by putting it back in ExitProc.
  while (ExitProc != nullptr) {
    ExitHandler handler = ExitProc;
    ExitProc = nullptr;
    handler();
  }
  while (g_platform_exit_count > 0) g_platform_exit[--g_platform_exit_count]();
  if (g_final_words != nullptr) g_final_words();
  fflush(nullptr);
  _exit(ExitCode & 0xFF);
}

void InstallSignalHandlers() {
  ArmSignalWake();
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnHangup;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  // A file size limit then reads as a full disk: the write fails (EFBIG).
  sigaction(SIGXFSZ, &sa, nullptr);
  sa.sa_handler = OnCrash;
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

bool InterruptRequested() { return g_interrupts > 0 || g_hangup != 0; }
void ClearInterruptRequest() { g_interrupts = 0; }

}  // namespace platform
