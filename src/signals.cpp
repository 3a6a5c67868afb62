// The signals that stop a run. Blocking them would cost two system calls
// per entry, so a handler, installed only where such a signal would end the
// process, notes one that comes while they are held and ends the process
// with it once they are released; otherwise it ends the process at once, as
// without it. The handler may run in any thread: it only stores.
#include "signals.h"

#include <signal.h>

std::atomic<bool> stop_signal_held {false};

static volatile sig_atomic_t holding = 0;
static volatile sig_atomic_t held_signal = 0;
static bool handlers_installed = false;
static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Ends the process with sig as if no handler had been installed: sig stays
// pending until the handler returns or, outside it, at once.
static void end_with(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);
}

static void on_stop_signal(int sig)
{
    if (!holding) {
        end_with(sig);
        return;
    }
    held_signal = sig;
    stop_signal_held.store(true, std::memory_order_relaxed);
}

void hold_stop_signals()
{
    if (!handlers_installed) {
        handlers_installed = true;
        for (int sig : stop_signals) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction sa {};
            sa.sa_handler = on_stop_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(sig, &sa, nullptr);
        }
    }
    holding = 1;
}

void release_stop_signals()
{
    holding = 0;
    if (held_signal != 0)
        end_with(held_signal);
}
