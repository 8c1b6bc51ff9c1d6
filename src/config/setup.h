// The interactive setup that writes a port's configuration file.
#pragma once
#include <string>

void SearchScreen();
[[noreturn]] void RunSetup(const std::string& port_digit, const std::string& config_file_name);
