// Connection start and the fatal exits of program control.
#pragma once
#include <cstdint>
#include <string>

void BbsStart(const std::string& mode);
void ShowSyncAttempt(int16_t attempt);
[[noreturn]] void FatalTimeout();
[[noreturn]] void FatalExit();
