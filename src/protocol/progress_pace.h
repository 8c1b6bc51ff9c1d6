// How often the transfer's progress is shown while data streams: a fast
// line moves subpackets far quicker than a person can read the counts, and
// every display costs the transfer its time.
#pragma once

// True when the display of a streaming subpacket is due: some 0.1 s after
// the last one, at once when the status message or the error count changed
// since. The displays around headers, errors and the end of a file are
// never paced.
bool ProgressDisplayDue();

void ResetProgressPace();  // tests
