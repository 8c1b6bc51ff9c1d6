// The runtime's figures for the exit information, and the executable test
// of the program file.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/dos.h"

namespace platform {

namespace {

// MemAvailable of /proc/meminfo: what the system can still hand out without
// swapping; the free RAM of sysinfo where the kernel does not say.
uint64_t SystemAvailable() {
  if (FILE* f = fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (fgets(line, sizeof line, f)) {
      if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        found = true;
        break;
      }
    }
    fclose(f);
    if (found) return static_cast<uint64_t>(kib) * 1024;
  }
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.freeram) * si.mem_unit;
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  const uint64_t system = SystemAvailable();
  uint64_t largest = system;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < largest) {
    largest = limit.rlim_cur;
  }
  const struct mallinfo2 heap = mallinfo2();
  figures.free_memory = heap.fordblks + system;
  figures.largest_block = largest > heap.fordblks ? largest : heap.fordblks;
  figures.program_segment = static_cast<uint16_t>(getpid() & 0xFFFF);
#if defined(__x86_64__) || defined(__i386__)
  uint16_t cs = 0, ds = 0, ss = 0;
  __asm__("mov %%cs, %0" : "=r"(cs));
  __asm__("mov %%ds, %0" : "=r"(ds));
  __asm__("mov %%ss, %0" : "=r"(ss));
  figures.code_segment = cs;
  figures.data_segment = ds;
  figures.stack_segment = ss;
#endif
  return figures;
}

}  // namespace platform
