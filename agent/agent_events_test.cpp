/*
 * Drives AgentEventRouter directly with recording listeners and one recording install context, and
 * checks who is called, in what order and with which arguments. The recorders append to one shared
 * vector, so the position of an entry shows the order across listeners and context. A table of
 * cases raises one event each and compares the whole trace, and the steps after it check removal.
 * A second test pins the defaults of AgentErrorData.
 */
#include "agent/agent_events.h"
#include "agent/install_operation.h"

#include <gtest/gtest.h>

namespace {

using namespace Agent;

// Writes every call it gets to a shared trace.
struct Recorder : AgentListener {
    // The trace is held by reference, so the vector must outlive the recorder. Callbacks not
    // overridden here keep the empty base version and leave no entry.
    Recorder(const char* name, std::vector<std::string>& trace) : name_(name), trace_(trace) {}
    void Note(const std::string& what) { trace_.push_back(name_ + ":" + what); }
    void OnError(const AgentErrorData& e) override { Note("OnError(" + e.target + "," + std::to_string(e.code) + ")"); }
    void OnPlayableChanged(const std::string& uid) override { Note("OnPlayableChanged(" + uid + ")"); }
    void OnFlagEvent(const std::string& uid, bool isInstall) override { Note("OnFlagEvent(" + uid + "," + (isInstall ? "1" : "0") + ")"); }
    void OnFlagEventDefault(const std::string& uid, const std::string& v) override { Note("OnFlagEventDefault(" + uid + "," + v + ")"); }
    void OnInstallFormAccepted(const std::string& uid) override { Note("OnInstallFormAccepted(" + uid + ")"); }
    void OnAgentEvent(const std::string& uid) override { Note("OnAgentEvent(" + uid + ")"); }
    void OnInstallStarted(const std::string& uid, bool) override { Note("OnInstallStarted(" + uid + ")"); }
    void OnBackfillProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override { Note("OnBackfillProgress(" + uid + ")"); }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override { Note("OnProgress(" + uid + ")"); }
    std::string name_;
    std::vector<std::string>& trace_;
};

// An install context with the fixed uid "tgm". Its entries start with "context:", which tells them
// from those of a listener.
struct ContextRecorder : InstallContext {
    explicit ContextRecorder(std::vector<std::string>& trace) : trace_(trace) {}
    // The getters return references, so the strings live in members; a local string would be gone
    // before the caller could read it.
    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return empty_; }
    const std::string& GetProduct() override { return empty_; }
    const std::string& GetLocale() override { return empty_; }
    const std::string& GetRegion() override { return empty_; }
    InstallType GetInstallType() override { return INSTALLTYPE_DISK; }
    void OnInstallRequested() override {}
    void OnInstallForm(const Scoped<InstallForm>&) override { trace_.push_back("context:OnInstallForm(" + uid_ + ")"); }
    void OnInstructionsNeeded() override { trace_.push_back("context:OnInstructionsNeeded(" + uid_ + ")"); }
    void OnInstallFormAccepted() override { trace_.push_back("context:OnInstallFormAccepted(" + uid_ + ")"); }
    std::string uid_ = "tgm", empty_;
    std::vector<std::string>& trace_;
};

TEST(AgentEventRouting, EventsReachListenersAndContextsByTheTable) {
    std::vector<std::string> trace;
    AgentEventRouter router;
    // C is never registered, so a "C:" entry would mean a call to a listener the router was not
    // given.
    Recorder a("A", trace), b("B", trace), stranger("C", trace);
    ContextRecorder context(trace);
    router.AddListener(&a);
    router.AddListener(&b);
    router.RemoveListener(&stranger);  // never added: nothing changes
    // nullptr becomes an empty std::function, which AddInstallContext skips, and the table is
    // still empty, so the context is lent.
    ASSERT_TRUE(router.AddInstallContext("tgm", &context, nullptr));
    Scoped<InstallForm> form(new InstallForm);
    Scoped<InstallProgressInfo> progress(new InstallProgressInfo);

    // raise is a stored call, so the loop can clear the trace before the event happens.
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::vector<std::string> expected;
    };
    // An empty expected list means that neither the listeners nor the context may be called.
    // "quendra" and "client" get special treatment: a finished install of "quendra" arrives with
    // its version, one of "client" goes nowhere, yet progress of "quendra" is passed on like a
    // game's.
    const Case cases[] = {
        {"quendra finished", [&] { router.OnInstallFinished("quendra", "2.1.0", true); },
         {"A:OnFlagEventDefault(quendra,2.1.0)", "B:OnFlagEventDefault(quendra,2.1.0)"}},
        {"client finished", [&] { router.OnInstallFinished("client", "1", true); }, {}},
        {"a game finished", [&] { router.OnInstallFinished("tgm", "1", false); }, {"A:OnFlagEvent(tgm,0)", "B:OnFlagEvent(tgm,0)"}},
        {"client playable", [&] { router.OnPlayableChanged("client"); }, {}},
        {"quendra started", [&] { router.OnInstallStarted("quendra", true); }, {}},
        {"game playable", [&] { router.OnPlayableChanged("tgm"); }, {"A:OnPlayableChanged(tgm)", "B:OnPlayableChanged(tgm)"}},
        {"form without a context", [&] { router.OnInstallForm("other", form); }, {}},
        {"form with a context", [&] { router.OnInstallForm("tgm", form); }, {"context:OnInstallForm(tgm)"}},
        {"instructions", [&] { router.OnInstructionsNeeded("tgm"); }, {"context:OnInstructionsNeeded(tgm)"}},
        {"form accepted", [&] { router.OnInstallFormAccepted("tgm"); },
         {"context:OnInstallFormAccepted(tgm)", "A:OnInstallFormAccepted(tgm)", "B:OnInstallFormAccepted(tgm)"}},
        {"game removed", [&] { router.OnGameRemoved("tgm"); }, {"A:OnAgentEvent(tgm)", "B:OnAgentEvent(tgm)"}},
        {"backfill progress", [&] { router.OnProgress("tgm", progress, true); }, {"A:OnBackfillProgress(tgm)", "B:OnBackfillProgress(tgm)"}},
        {"progress", [&] { router.OnProgress("quendra", progress, false); }, {"A:OnProgress(quendra)", "B:OnProgress(quendra)"}},
        {"error", [&] { router.OnError(AgentErrorData()); }, {"A:OnError(__system__,0)", "B:OnError(__system__,0)"}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows fail at the same statement.
        SCOPED_TRACE(c.name);
        trace.clear();
        c.raise();
        // The vectors are compared whole: an extra call, a missing one or B ahead of A fails the
        // row.
        EXPECT_EQ(trace, c.expected);
    }

    // Removing takes every entry of the listener; a context lent no more gets nothing.
    router.AddListener(&a);
    // The list is A, B, A at this point and B alone afterwards. Erasing a single entry would leave
    // an A in the trace below.
    router.RemoveListener(&a);
    // Uid and pointer both match, so the entry goes.
    router.RemoveInstallContext("tgm", &context);
    trace.clear();
    router.OnInstallFormAccepted("tgm");
    EXPECT_EQ(trace, (std::vector<std::string>{"B:OnInstallFormAccepted(tgm)"}));
}

TEST(AgentEventRouting, ErrorDataDefaults) {
    // The "error" row above relies on these defaults: an untouched record is noted as
    // OnError(__system__,0).
    const AgentErrorData error;
    EXPECT_EQ(error.target, "__system__");
    EXPECT_EQ(error.code, 0);
    EXPECT_TRUE(error.gameLoaded);
}

}  // namespace
