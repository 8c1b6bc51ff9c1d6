// The command line: accepted forms and the checked parameter accessors,
// which end the run with their error box when an option is malformed.
#pragma once
#include <string>

#include "state/parameters.h"
#include "state/text_helpers.h"

std::string PortParam();  // the port digit; the -P error box when malformed
std::string BaudParam();  // characters 3 to 8 of a -B option; the -B error box otherwise

// Sets SetupMode and PortDigit from parameters 1 and 2 (with their error boxes).
void DetectRunMode();
// Mode, port number, rate, connect text, file parameter and receive
// directory, once the port's LCK text is known.
void EvaluateTransferParameters(const std::string& lck_text);
