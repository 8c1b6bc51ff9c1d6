// The command line's usage and version texts, for a shell without a screen
// and for --help and --version.
#pragma once
#include <string>

extern const char* const kUsageText;
std::string VersionLine();
// --help and --version print their text on stdout and end the run with 0;
// any other first parameter returns.
void AnswerLongOption();
