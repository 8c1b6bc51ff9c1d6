// The interactive setup that writes a port's configuration file.
#pragma once
#include <string>

void SearchScreen();
[[noreturn]] void RunSetup(const std::string& port_digit, const std::string& config_file_name);

// The hint line at row 24, yellow on blue.
void ShowHint(const std::string& text);
// One answer typed at the cursor: echoed, Backspace rubs out, Enter ends it
// and moves to the next line. Ctrl-C (or SIGINT/SIGTERM) ends the setup.
std::string ReadAnswer();
// Sets the action for Ctrl-C during an answer; null restores the default
// (the " Setup Aborted on Users Request " box, error level 1).
void SetSetupBreakAction(void (*action)());
// Ends the setup at the user's request: that box, error level 1.
[[noreturn]] void AbortSetup();
