// POSIX note: this file may use the host's headers; nothing outside platform/ does.
// A program the layer starts begins as Windows starts one: no signal blocked and every signal
// handled by default, whatever the starting process blocks or ignores (the setup ignores
// SIGPIPE, and its threads block signals of their own).
#pragma once

#include <signal.h>
#include <spawn.h>

namespace platform {

// Sets attributes (initialised by the caller) to reset the child's signal mask and handlers.
inline void ResetChildSignals(posix_spawnattr_t* attributes) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &all);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace platform
