// The DOS read-only attribute of a host file.
#include <sys/stat.h>

#include "platform/dos.h"

namespace platform {

bool IsReadOnlyFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

}  // namespace platform
