// Where a host file really is, behind its symbolic links.
#include <climits>
#include <cstdlib>

#include "platform/dos.h"

namespace platform {

std::string RealFileName(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

}  // namespace platform
