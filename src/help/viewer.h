// T_HELP from start to end: detection, the saved screen, the five pages and
// the error-level box.
#pragma once

// Runs the viewer and returns the error level to end with (always 0); the
// screen then shows the caller's screen with the error-level box.
int RunHelp();
