#pragma once
// While at least one source streams, the process keeps a 1 µs timer slack on
// its threads (so capture pumps and the 10 ms audio pump wake on time) and
// opts out of power throttling. Each streaming session calls begin once when
// it starts and end once when it stops; calls from several threads are fine.
#include <string>

namespace halvit {

void beginStreamingPerfMode();
void endStreamingPerfMode();
// Opts the process out of power throttling (true) or gives control back;
// says what it was opted out of.
std::string setPowerThrottlingOptOut(bool optOut);
// Sessions now counted as streaming.
int streamingSourceCountForTest();

}  // namespace halvit
