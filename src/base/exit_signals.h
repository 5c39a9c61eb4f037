#pragma once
// SIGTERM and SIGINT before the event loop takes them over. Once the payload
// server runs, dying at the signal's default would leave it unstopped and
// unreaped, so start-up only records the request and the loop acts on it.

namespace tov {

// Records SIGTERM and SIGINT from now on instead of ending the process.
void record_exit_signals();
// Whether one arrived since record_exit_signals.
bool exit_signal_recorded();
// Gives both back the handling they had before record_exit_signals (at their
// default, a signal ends the process at once again).
void release_exit_signals();

}  // namespace tov
