#pragma once

// Installs the exit-information step in the exit chain (after the driver's).
void InstallExitInfo();
void WriteExitInfo();
