// DOS services on the host: command line, environment, files, directory
// search, file times, free space, and the exit-handler chain with Halt.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace platform {

// ---- command line and environment
void SetCommandLine(int argc, char** argv);
void SetCommandLine(const std::vector<std::string>& words);  // tests
int ParamCount();
std::string ParamStr(int index);  // 0: the program file; beyond the count: ""
std::string GetEnv(const std::string& name);  // "" when not set
std::string CurrentDirectory();  // absolute, ending in '/'

// ---- files. A handle is a host descriptor; -1 means none.
enum class OpenMode { ReadOnly, ReadWrite, WriteOnly };
struct DosFile {
  Descriptor fd;
  std::string path;
};
// ReadOnly and ReadWrite follow links (nothing is written through them
// here: ReadWrite only tries a file as DOS does); WriteOnly opens as below.
bool FileOpen(DosFile& file, const std::string& path, OpenMode mode);
// Every file the program writes may be where others put things (the
// download directory, a shared home, the log's directory): only a regular
// file with one name, never through a link, and no open that a FIFO or a
// device can block. LastFileRefusal tells why one was refused.
bool FileCreate(DosFile& file, const std::string& path);  // empties an existing file
bool FileAppendOpen(DosFile& file, const std::string& path);  // creates when missing
bool FileCreateNew(DosFile& file, const std::string& path);  // fails when anything has the name
bool FileOpenInPlace(DosFile& file, const std::string& path);  // an existing file, read and write
// An exclusive lock, held until the file is closed; false when another
// process holds one.
bool FileLockExclusive(DosFile& file);
// Why the last of those failed: Link a symbolic link, NotAFile a directory
// or special file, OtherNames a file with more links than one.
enum class FileRefusal { None, NameTaken, NotAFile, Link, OtherNames, Locked, Other };
FileRefusal LastFileRefusal();
// What the last refused name is when it is no file of its own (a link, a
// special file, a file with other names), for a message: "a symbolic
// link"; null after any other failure.
const char* RefusedNameKind();
// A regular file (not a link) at path, and its length.
bool RegularFileAt(const std::string& path, int64_t& size);
// A file written whole before anyone may read it: created under a new name
// beside path, then synced and renamed over path.
bool FileCreateTemporary(DosFile& file, const std::string& beside);
bool FileReplace(DosFile& file, const std::string& path);
bool FileErase(const std::string& path);
bool FileRead(DosFile& file, void* buffer, uint32_t count, uint32_t& got);
bool FileWrite(DosFile& file, const void* buffer, uint32_t count);  // false on a short write
bool FileSeek(DosFile& file, int64_t position);
int64_t FileSize(DosFile& file);  // -1 on error
bool FileClose(DosFile& file);
// DOS packed date and time: date in the high word, time in the low word.
bool FileGetTime(DosFile& file, uint32_t& dos_time);
bool FileSetTime(const std::string& path, uint32_t dos_time);
bool FileSetTime(DosFile& file, uint32_t dos_time);  // on the open file
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// The DOS read-only attribute: the owner may not write the file. Holds
// also for root, whom the host lets open such a file for writing.
bool IsReadOnlyFile(const std::string& path);
// The program file of a directory counts only when the user may run it.
bool IsExecutableFile(const std::string& path);
// The absolute name of the file itself, every symbolic link followed;
// empty when it cannot be resolved.
std::string RealFileName(const std::string& path);
int LastDosError();  // errno of the last failed call

// ---- DOS packed date-time from and to local broken-down time
uint32_t PackDosTime(int year, int month, int day, int hour, int minute, int second);
void UnpackDosTime(uint32_t dos_time, int& year, int& month, int& day, int& hour, int& minute,
                   int& second);

// ---- directory search: DOS '*' and '?' without regard to case, in name
// order; dot files, directories and special files never match.
struct FindRecord {
  std::string name;     // bare name, as stored
  int64_t size = 0;
  uint32_t time = 0;    // DOS packed local date-time
};
bool FindFiles(const std::string& pattern, std::vector<FindRecord>& matches);
bool FindFirstFile(const std::string& pattern, FindRecord& found);
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Free bytes of the file system that holds path (for a path not there, of
// its nearest existing parent), clamped to 0..0x7FFFFFFF.
int32_t FreeSpace(const std::string& path);

// ---- exit chain, like the runtime's ExitProc: a handler saves the one
// before it and puts it back when it is done. Halt runs the chain, restores
// the terminal and ends the process.
using ExitHandler = void (*)();
extern ExitHandler ExitProc;
extern int ExitCode;
extern void* ErrorAddr;  // non-null when the run ends through a crash
[[noreturn]] void Halt(int code);
// Functions that must run after the whole chain, last registered first
// (video final refresh, terminal restore, host-line restore).
void AtPlatformExit(void (*fn)());
// The one function that runs after all of those, when the terminal and the
// lines are back as they were found: a failed run's last word on stderr.
void AtFinalWords(void (*fn)());
// Signal-safe restore steps (terminal modes, tty lines): run also from a
// crash or a fatal signal.
void AtSignalRestore(void (*fn)());
// Installs the handlers for SIGINT, SIGTERM, SIGHUP, SIGPIPE and crashes.
void InstallSignalHandlers();
// Set by SIGINT, SIGTERM and SIGHUP: the keyboard turns it into ESC. A
// SIGHUP is a request to end, not proof that the line is gone: a line that
// really went reads its end or fails as it does without one.
bool InterruptRequested();
void ClearInterruptRequest();

// ---- the runtime's figures for the exit information
struct ProcessFigures {
  uint64_t free_memory = 0;    // the allocator's free bytes plus what the system can still give
  uint64_t largest_block = 0;  // the largest block the program could still get at once
  uint16_t program_segment = 0;  // low 16 bits of the process id
  uint16_t code_segment = 0;     // segment registers where the processor has them, else 0
  uint16_t data_segment = 0;
  uint16_t stack_segment = 0;
};
ProcessFigures ReadProcessFigures();

}  // namespace platform
