// The best line efficiency a sender and receiver that follow the protocol's
// rewind rules to the letter can reach on a line with random bit errors:
// what the bad-line benchmarks are measured against.
#pragma once

#include <cstdint>

// Mean efficiency (0 to 1) of sending `size` random bytes at `rate` bit/s
// (10 bits a byte) when each byte on the wire is hit with chance `flip`,
// with `in_flight` bytes queued ahead of the wire, over `runs` seeded runs.
double BestRewindEfficiency(double flip, uint64_t size, double rate, double in_flight, int runs);
