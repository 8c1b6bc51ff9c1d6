// The transfer dispatch between StartUp and ShutDown.
#pragma once

void RunTransfer();
// Receiving: DOWNLOAD_PATH replaces the receive directory unless it is
// "NON" or "non"; an empty value means the current directory.
void ApplyDownloadPath();
