// A JACK client that sends clicks from its output port and finds them at its input port, both
// counted in the JACK graph's own frame clock, so no second clock enters the measurement.
#pragma once

#include <string>

#include "clicks.h"

namespace ondara::bench {

struct JackClicksResult {
  LatencyReport report;
  std::string error;  // non-empty when the client could not run
};

// Registers "NAME:out" and "NAME:in" on the default JACK server, prints "ready" on standard
// output once active, sends one click every `spacing_ms` for `seconds`, then compares.
JackClicksResult run_jack_clicks(const std::string& name, double seconds, double spacing_ms);

}  // namespace ondara::bench
