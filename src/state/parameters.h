// The command-line accessors over the platform's parameters; they re-read
// the command line on every call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The port digit of a "-P" option at parameter 2; "" without parameters,
// none when parameter 2 is not that option.
std::optional<std::string> PortOption();
// Characters 3 to 8 of a "-B" option at parameter 3; "" without
// parameters, none when parameter 3 is not that option.
std::optional<std::string> BaudOption();
std::string ConnectParam();  // characters 3 to 8 of a -C option, else "0"

// The rate the connection was announced at (the -C option); fallback when
// there is none.
int32_t NominalRate(int32_t fallback);
