// Why a run failed, said once more on stderr when nobody saw the screen:
// the text of the last box or message, written as one line after the
// terminal is put back, unless stderr is the line or the screen itself.
#pragma once
#include <string>

namespace platform {

// The reason a failing run would give now (code page 437 text); the last
// one set before the run ends is written.
void SetExitReason(const std::string& text);
// A notice for whoever reads stderr, written at the end of every run, a
// successful one too, before the reason: what the run left undone that
// the screen never said (a log it would not write). Said once.
void AddExitNotice(const std::string& text);
// A descriptor the host line uses: stderr on the same file is the line,
// and nothing may be written there.
void NoteLineDescriptor(int fd);
// What the host found that a failure may come from (UTF-8; "" for nothing
// now): a telnet peer that turned binary mode off, say. The reason carries
// it in brackets after its text.
void SetExitCause(const std::string& text);

}  // namespace platform
