#include "platform/user_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/descriptor.h"

namespace platform {
namespace {

bool Refuse(std::string& error, const std::string& path, const std::string& why) {
  error = path + ": " + why;
  return false;
}

// Each missing directory of path, as mkdir -p would, private to the user
// as the XDG base directories are.
void MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
}

}  // namespace

bool IsWritableDirectory(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string UserConfigBase() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory rules have it.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* env = getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? "" : home) + "/.config";
}

bool MakeUserConfigDirectory(const std::string& base, const std::string& name, std::string& error) {
  if (base.empty() || base[0] != '/') return Refuse(error, "~/.config", "no home directory");
  MakeParents(base);
  // The base is the user's own choice and may be reached through links;
  // what lies in it must be the user's to decide alone.
  Descriptor parent(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.Valid()) return Refuse(error, base, std::strerror(errno));
  struct stat st {};
  const uid_t me = geteuid();
  if (fstat(parent.Get(), &st) != 0) return Refuse(error, base, std::strerror(errno));
  if (st.st_uid != me && st.st_uid != 0) return Refuse(error, base, "belongs to another user");
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Refuse(error, base, "others may write to it");
  }
  const std::string path = base + "/" + name;
  if (mkdirat(parent.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Refuse(error, path, std::strerror(errno));
  }
  Descriptor dir(openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    const bool odd = errno == ELOOP || errno == ENOTDIR;
    return Refuse(error, path, odd ? "not a directory of its own (a link?)" : std::strerror(errno));
  }
  if (fstat(dir.Get(), &st) != 0) return Refuse(error, path, std::strerror(errno));
  if (st.st_uid != me) return Refuse(error, path, "belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(error, path, "others may write to it");
  return true;
}

}  // namespace platform
