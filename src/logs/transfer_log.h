// The transfer log named by TRLOG: one 64-column line per event.
#pragma once
#include <string>

// Empties (or creates) the log when TRLOG is set.
void StartTransferLog();
// Appends one line: "P" resumed ("V "), "T" sent ("S "/"E "), "E" fatal
// abort ("E "), anything else received ("R "/"E "). Errors are ignored.
void WriteTransferLog(const std::string& letter);
// The line WriteTransferLog would write now, without its CR LF.
std::string TransferLogLine(const std::string& letter);
