#pragma once
#include <string>

void StartTransferLog();
void WriteTransferLog(const std::string& letter);
