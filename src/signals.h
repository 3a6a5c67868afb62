// The signals that stop a run (SIGTERM, SIGINT, SIGHUP). Where one would
// end the process, it can be held while an operand goes: the operand is
// then removed or given its time back before the signal takes effect.
#ifndef AGETRIM_SIGNALS_H
#define AGETRIM_SIGNALS_H

#include <atomic>

// Set once a stop signal has come while they were held. The removal's
// walks read it to stop at their next object.
extern std::atomic<bool> stop_signal_held;

// Holds the signals that stop a run until release_stop_signals: one that
// comes meanwhile only sets stop_signal_held. A signal that the process
// ignores stays ignored.
void hold_stop_signals();
// Lets the held signals take effect: one that came meanwhile ends the
// process now, with the signal's own default action.
void release_stop_signals();

#endif
