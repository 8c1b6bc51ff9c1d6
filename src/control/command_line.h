// The command line: accepted forms, the parameter accessors (they re-read
// the command line on every call) and the text helpers.
#pragma once
#include <cstdint>
#include <string>

std::string PortParam();     // the port digit; the -P error box when malformed
std::string ConnectParam();  // characters 3 to 8 of a -C option, else "0"
std::string BaudParam();     // characters 3 to 8 of a -B option; the -B error box otherwise
int32_t TextToNumber(const std::string& text);
bool FileExists(const std::string& name);
std::string DirectoryPart(const std::string& name);

// Sets SetupMode and PortDigit from parameters 1 and 2 (with their error boxes).
void DetectRunMode();
// Mode, port number, rate, connect text, file parameter and receive
// directory, once the port's LCK text is known.
void EvaluateTransferParameters(const std::string& lck_text);
