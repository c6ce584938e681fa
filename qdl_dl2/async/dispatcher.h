// Where completion actions run: a dispatcher is a queue that one thread runs (RunOne in a loop until
// it returns false) and any thread posts to; a timer service runs actions at a time of the steady
// clock.
#pragma once

#include <cstdint>
#include <memory>

#include "qdl_dl2/async/action.h"

namespace qdl {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    virtual ~Dispatcher() = default;
    // Runs queued work without waiting; true when some ran.
    virtual bool Poll() = 0;
    // Waits for work and runs one piece; false once the dispatcher has shut down and has nothing
    // left.
    virtual bool RunOne() = 0;
    // Refuses further work and drops what is queued, unrun.
    virtual void Shutdown() = 0;
    // Shutdown, then waits until the running thread has seen it. Never from that thread.
    virtual void ShutdownAndWait() = 0;
    // Queues the action; false (the action left with the caller) once shut down.
    virtual bool Post(Action&& action) = 0;
};

class TimerService : public std::enable_shared_from_this<TimerService> {
public:
    virtual ~TimerService() = default;
    // A setting of the service; the network's timer service ignores it.
    virtual void SetOption(int64_t value) = 0;
    // Runs the action at *due (steady-clock nanoseconds) or, when that has passed, at once.
    virtual void Schedule(const int64_t* due, Action&& action) = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
};

}  // namespace qdl
