// What the agent client asks again and again (the games list, each game's data, each job's
// progress) is a policy: a message run on the client's worker thread at an interval or when
// triggered. The handler keeps the policies by key, tells the worker which are due and how long it
// may sleep, and owns the event on which the worker sleeps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "agent/wire_records.h"
#include "foundation/ref_counted.h"

namespace Agent {

class BaseMessage;

// The interval of no timed run, and the shortest one.
constexpr uint32_t kNoTimedRunMs = 4294967295u;
constexpr uint32_t kMinimumIntervalMs = 100;
// Policy intervals of the client.
constexpr uint32_t kGamesListIntervalMs = 300000;
constexpr uint32_t kAgentUpdateIntervalMs = 300000;
constexpr uint32_t kGameDataIntervalMs = 60000;

// Microseconds of a monotonic clock; tests give their own.
using MicrosecondClock = std::function<uint64_t()>;
MicrosecondClock SystemMicrosecondClock();

// Every field is guarded by the lock of the handler that holds the policy.
class Policy : public Velmora::Lock::RefCounted {
public:
    Policy(const Scoped<BaseMessage>& target, uint32_t intervalMs, uint64_t now);
    ~Policy() override;

    // Due now: marks it fired. `waitMs`: how long until it is due.
    bool IsDue(uint64_t now, uint32_t& waitMs);
    void Trigger(uint64_t now);
    // Triggers it when it has not run for longer than `ms`; true when it left it as it was.
    bool TriggerIfOlderThan(uint64_t now, uint32_t ms);

    bool fired = false;
    bool triggered = true;
    // When the interval last began, on the handler's clock. Signed: a trigger moves it a whole
    // interval back, which can lie before the clock's zero shortly after boot.
    int64_t start = 0;
    uint64_t interval = 0;
    Scoped<BaseMessage> target;
};

class PolicyHandler : public Velmora::Lock::RefCounted {
public:
    explicit PolicyHandler(MicrosecondClock clock = SystemMicrosecondClock());
    ~PolicyHandler() override;
    PolicyHandler(const PolicyHandler&) = delete;
    PolicyHandler& operator=(const PolicyHandler&) = delete;

    void SetPolicy(const PolicyKey& key, const Scoped<Policy>& policy);
    // A new policy for `target` under `key`, due at the next pass.
    void AddPolicy(const PolicyKey& key, const Scoped<BaseMessage>& target, uint32_t intervalMs);
    Scoped<Policy> Find(const PolicyKey& key);
    void SetInterval(const PolicyKey& key, uint32_t ms);
    void Trigger(const PolicyKey& key);
    // Triggers the policy unless it is due already or ran within the last `ms`; signals and
    // answers true when it triggered it, false otherwise (and for an unknown key).
    bool TriggerIfOlderThan(const PolicyKey& key, uint32_t ms);
    // Appends the due policies, soonest due first (ties in key order), and recomputes the wait.
    void CollectDue(std::vector<Scoped<Policy>>& out);
    // After a run of `policy`: its interval starts again now, and its message is reset.
    void FinishRun(const Scoped<Policy>& policy);

    // Releases every policy (the owner's shutdown): their messages hold the games and operations
    // that hold this handler.
    void Clear();

    // How long the worker may sleep (ms; kNoTimedRunMs: until signalled).
    uint32_t Wait();
    // The auto-reset event the worker sleeps on; every post and every change signals it.
    HANDLE Event() const { return event_; }
    void Signal() { SetEvent(event_); }
    uint64_t Now() const { return clock_(); }

private:
    MicrosecondClock clock_;
    std::mutex lock_;
    uint32_t wait_ = 100;
    std::map<PolicyKey, Scoped<Policy>> policies_;
    HANDLE event_;
};

}  // namespace Agent
