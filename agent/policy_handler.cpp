/*
 * Keeps timed jobs by key and works out which are due and how long the worker may sleep.
 * CollectDue hands out a due policy and marks it fired; FinishRun clears the mark and restarts the
 * interval, so a policy that is collected but never finished does not come up again. Intervals
 * arrive in milliseconds and are kept in microseconds. One mutex guards the map, the policies'
 * fields and the wait, and the event is set only after that mutex is released.
 */
#include "agent/policy_handler.h"

#include <algorithm>

#include "agent/agent_messages.h"
#include "foundation/time.h"

namespace Agent {

namespace {

// Widening before the multiplication matters: 4294967295 ms becomes 4294967295000, which 32 bits
// cannot hold. Short values are raised first, so 50 ms gives 100000.
uint64_t IntervalMicroseconds(uint32_t ms) { return static_cast<uint64_t>(std::max(ms, kMinimumIntervalMs)) * 1000u; }

}  // namespace

MicrosecondClock SystemMicrosecondClock() {
    return [] { return Velmora::Time::GetMicroseconds(); };
}

// triggered begins as true, which makes a new policy due whatever its interval. Its start stays at
// now, so it sorts behind policies whose start a trigger has moved back.
Policy::Policy(const Scoped<BaseMessage>& targetMessage, uint32_t intervalMs, uint64_t now)
    : start(static_cast<int64_t>(now)), interval(IntervalMicroseconds(intervalMs)), target(targetMessage) {}

Policy::~Policy() = default;

bool Policy::IsDue(uint64_t now, uint32_t& waitMs) {
    waitMs = static_cast<uint32_t>(interval / 1000u);
    if (fired) return false;
    const int64_t elapsed = static_cast<int64_t>(now) - start;
    // Strictly greater: at exactly 60 s of a 60 s interval the policy is not yet due and the wait
    // is 0. After 20 s the wait is 40000 ms.
    if (triggered || elapsed > static_cast<int64_t>(interval)) {
        fired = true;
        return true;
    }
    waitMs = static_cast<uint32_t>((static_cast<int64_t>(interval) - elapsed) / 1000);
    return false;
}

void Policy::Trigger(uint64_t now) {
    // Its due time is then not later than now, so it sorts before every policy due by time.
    start = std::min(start, static_cast<int64_t>(now) - static_cast<int64_t>(interval));
    // Moving start back is not enough, since elapsed may then equal the interval exactly and fail
    // the strict comparison in IsDue.
    triggered = true;
}

bool Policy::TriggerIfOlderThan(uint64_t now, uint32_t ms) {
    if (fired || static_cast<int64_t>(now) - start <= static_cast<int64_t>(ms) * 1000) return true;
    Trigger(now);
    return false;
}

PolicyHandler::PolicyHandler(MicrosecondClock clock) : clock_(std::move(clock)), event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

PolicyHandler::~PolicyHandler() {
    if (event_ != nullptr) CloseHandle(event_);
}

void PolicyHandler::SetPolicy(const PolicyKey& key, const Scoped<Policy>& policy) {
    Scoped<Policy> replaced;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Scoped<Policy>& slot = policies_[key];
        replaced = slot;  // released outside the lock: its message may hold much
        slot = policy;
    }
    Signal();
}

void PolicyHandler::AddPolicy(const PolicyKey& key, const Scoped<BaseMessage>& target, uint32_t intervalMs) {
    SetPolicy(key, Scoped<Policy>(new Policy(target, intervalMs, clock_())));
}

Scoped<Policy> PolicyHandler::Find(const PolicyKey& key) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = policies_.find(key);
    return it == policies_.end() ? Scoped<Policy>() : it->second;
}

void PolicyHandler::SetInterval(const PolicyKey& key, uint32_t ms) {
    bool signal = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = policies_.find(key);
        if (it == policies_.end()) return;
        Policy& policy = *it->second;
        const uint64_t interval = IntervalMicroseconds(ms);
        // A policy that already waited longer than its shorter interval runs at once.
        if (policy.interval > interval) policy.TriggerIfOlderThan(clock_(), std::max(ms, kMinimumIntervalMs));
        policy.interval = interval;
        // Only an interval shorter than the current sleep needs a wake-up: with a wait of 60000
        // ms, a change to 1000 ms signals and one to 100000 ms does not.
        signal = interval < static_cast<uint64_t>(wait_) * 1000u;
    }
    if (signal) Signal();
}

void PolicyHandler::Trigger(const PolicyKey& key) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = policies_.find(key);
        if (it == policies_.end()) return;
        it->second->Trigger(clock_());
    }
    Signal();
}

bool PolicyHandler::TriggerIfOlderThan(const PolicyKey& key, uint32_t ms) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = policies_.find(key);
        if (it == policies_.end() || it->second->TriggerIfOlderThan(clock_(), ms)) return false;
    }
    Signal();
    return true;
}

void PolicyHandler::CollectDue(std::vector<Scoped<Policy>>& out) {
    // Entries already in the caller's vector keep their place; only those added from here on are
    // sorted.
    const size_t first = out.size();
    {
        std::lock_guard<std::mutex> guard(lock_);
        wait_ = kNoTimedRunMs;
        const uint64_t now = clock_();
        for (auto& [key, policy] : policies_) {
            uint32_t waitMs = kNoTimedRunMs;
            if (policy->IsDue(now, waitMs)) out.push_back(policy);
            wait_ = std::min(wait_, waitMs);
        }
        // Soonest due first; a stable sort keeps key order among equal due times.
        std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                         [](const Scoped<Policy>& a, const Scoped<Policy>& b) { return a->start + static_cast<int64_t>(a->interval) < b->start + static_cast<int64_t>(b->interval); });
    }
}

// The interval counts from the end of a run, so a slow run does not use up the pause before the
// next.
void PolicyHandler::FinishRun(const Scoped<Policy>& policy) {
    std::lock_guard<std::mutex> guard(lock_);
    policy->start = static_cast<int64_t>(clock_());
    policy->fired = false;
    policy->triggered = false;
    if (policy->target) policy->target->Reset();
}

void PolicyHandler::Clear() {
    // Declared outside the locked block, so the policies are destroyed after the lock is released
    // and a destructor may call the handler without deadlock.
    std::map<PolicyKey, Scoped<Policy>> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        released.swap(policies_);
    }
}

uint32_t PolicyHandler::Wait() {
    std::lock_guard<std::mutex> guard(lock_);
    return wait_;
}

}  // namespace Agent
