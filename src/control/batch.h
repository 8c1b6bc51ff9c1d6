// Batch send: one pattern, a parameter list or a control file turned into
// SendFile calls, the last one carrying the last-file mark.
#pragma once
#include <cstdint>
#include <string>

#include "state/transfer_status.h"

// The sender behind every send of a batch; tests put a scripted one here.
using SendFileFunction = void (*)(const std::string& file_name, int32_t line_rate, bool is_last,
                                  uint16_t port, DisplayCallback on_file,
                                  DisplayCallback on_progress, uint16_t& result);
extern SendFileFunction SendFileProc;

// Attempt number of the current file's wake-up; kept between files.
extern int16_t AttemptCount;
// The out-value of the latest send (0 at program start).
extern uint16_t SendResult;

void SendWithAttempts(const std::string& path, bool is_last, int16_t limit, bool show_attempts);
void SendFileSpec(const std::string& pattern, int16_t limit);
[[noreturn]] void SendParameterList(int16_t limit, bool drop_dtr);
void SendParameterFiles(const std::string& pattern, bool is_last, int16_t limit);
[[noreturn]] void SendControlFile(const std::string& argument, bool drop_dtr);
// The end of a run of the parameter-list and control-file forms.
[[noreturn]] void EndBatchRun(bool drop_dtr, bool clear_screen);

// Tests: the state of program start, with the real sender.
void ResetBatch();
