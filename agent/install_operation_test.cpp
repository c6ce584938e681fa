/*
 * Checks how an install operation and a game's install request turn agent replies into state and
 * listener events. The first three tests wrap an operation in an OperationMessage, feed it replies
 * through Handle and compare the lines that a RawEvents router collected. No agent and no policy
 * handler take part there: the replies are literal JSON, and the tests drive the message by hand.
 * The last test is a table run against a GameResource that has a policy handler of its own.
 */
#include "agent/install_operation.h"

#include <gtest/gtest.h>

#include "agent/game_resource.h"

namespace {

using namespace Agent;

// The raw events an operation raises, one line each.
class RawEvents : public AgentEventRouter {
public:
    void OnInstructionsNeeded(const std::string& uid) override { lines.push_back("OnInstructionsNeeded(" + uid + ")"); }
    void OnInstallWaiting(const std::string& uid) override { lines.push_back("OnInstallWaiting(" + uid + ")"); }
    void OnInstallResumed(const std::string& uid) override { lines.push_back("OnInstallResumed(" + uid + ")"); }
    void OnInstallStarted(const std::string& uid, bool) override { lines.push_back("OnInstallStarted(" + uid + ")"); }
    void OnInstallForm(const std::string& uid, const Scoped<InstallForm>&) override { lines.push_back("OnInstallForm(" + uid + ")"); }
    void OnInstallFormAccepted(const std::string& uid) override { lines.push_back("OnInstallFormAccepted(" + uid + ")"); }
    // Grows over all replies of a test and is not cleared in between, so a comparison covers the
    // order and the repeats of the events overridden above.
    std::vector<std::string> lines;
};

// A text that does not parse fails the test here but does not stop it: EXPECT_TRUE records the
// failure and the data is still returned.
ParsedData Reply(const std::string& text) {
    ParsedData data;
    EXPECT_TRUE(data.ParseText(text));
    return data;
}

// The loaded flag separates the two situations under test: with a loaded record the operation is
// an update, without one a fresh install.
Scoped<GameData> Game(bool loaded) {
    Scoped<GameData> game(new GameData("tgm"));
    Scoped<ServerData> record(new ServerData);
    record->loaded = record->filled = loaded;
    game->ReplaceServerData(record);
    return game;
}

// A reply handled by the operation's message, then its events (as the request cycle does).
void Handle(OperationMessage& message, Operation& operation, RawEvents& events, int32_t status, const std::string& body) {
    message.OnReply(status, Reply(body));
    // Events are raised only when the reply left the message in MSG_REPORT; in another state the
    // collected lines stay as they were.
    if (message.state == MSG_REPORT) operation.ReportEvents(&events);
}

// Both cases get the same replies, state 1002 (waiting) and then 1001 (running). The loaded game
// also reports waiting and resumed, the fresh install its start alone.
TEST(AgentInstallOperation, WaitingIsAnUpdatesOnly) {
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "update" : "fresh install");
        Scoped<Operation> operation(new InstallOperation("tgm", Game(loaded), false));
        OperationMessage message(operation);
        RawEvents events;
        Handle(message, *operation, events, 200, "{\"state\":1002}");  // the attach reply: polled at once
        Handle(message, *operation, events, 200, "{\"state\":1001}");
        const std::vector<std::string> update{"OnInstallWaiting(tgm)", "OnInstallStarted(tgm)", "OnInstallResumed(tgm)"};
        EXPECT_EQ(events.lines, loaded ? update : std::vector<std::string>{"OnInstallStarted(tgm)"});
    }
}

// An update's create reply does not ask the install context for instructions; a fresh install
// without a patch URL does.
TEST(AgentInstallOperation, InstructionsAreAskedForByAFreshInstallOnly) {
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "update" : "fresh install");
        Scoped<Operation> operation(new InstallOperation("tgm", Game(loaded), true));
        OperationMessage message(operation);
        RawEvents events;
        message.Start();
        // The fresh install has no patch URL, so its run goes straight to the report, which asks
        // once; the create reply asks again, hence the two equal lines in `asked`.
        EXPECT_EQ(message.state, loaded ? MSG_SEND : MSG_REPORT);
        if (message.state == MSG_REPORT) operation->ReportEvents(&events);
        Handle(message, *operation, events, 200, "{\"response_uri\":\"/update/j1\"}");
        const std::vector<std::string> asked{"OnInstructionsNeeded(tgm)", "OnInstructionsNeeded(tgm)"};
        EXPECT_EQ(events.lines, loaded ? std::vector<std::string>() : asked);
    }
}

TEST(AgentInstallOperation, AcceptedFormIsNotHandedOnAgain) {
    Scoped<InstallOperation> install(new InstallOperation("tgm", Game(false), true));
    // With a patch URL in place no instructions are asked for, so form events are the only ones
    // expected.
    install->SetInstructions("http://patch", "tgm");
    // A second handle on the same operation: the message works on it as an Operation, while
    // `install` gives access to the uri and the phase.
    Scoped<Operation> operation(install.Get());
    OperationMessage message(operation);
    RawEvents events;
    Handle(message, *operation, events, 201, "{\"response_uri\":\"/install/j1\",\"form\":{\"finalized\":false}}");
    EXPECT_EQ(install->uri, "/install/j1");
    Handle(message, *operation, events, 201, "{\"form\":{\"finalized\":false}}");
    Handle(message, *operation, events, 200, "{}");
    EXPECT_EQ(events.lines, (std::vector<std::string>{"OnInstallForm(tgm)", "OnInstallForm(tgm)", "OnInstallFormAccepted(tgm)"}));
    message.Start();  // the next run polls
    EXPECT_EQ(install->GetPhase(), PHASE_POLL);
}

// Each row applies one change object to the same starting request and gives the whole request
// expected afterwards. Removing "enUS" takes out the first of two and leaves "deDE", "enUS". The
// torrent row keeps the text "T" but turns the kind from 1 to 0, which counts as a change. The
// expansion level goes from 0 to 3 and is stored without triggering an install.
TEST(AgentInstallOperation, InstallRequestChanges) {
    struct Case {
        const char* name;
        const char* changes;
        bool triggers;
        std::string gameDir;
        std::vector<std::string> languages;
        int32_t tomeKind;
        std::string tome;
        int32_t expansionLevel;
    };
    // Each case starts from languages ["enUS","deDE","enUS"], tome kind 1 "T", game dir "G".
    const Case cases[] = {
        {"game dir", "{\"game_dir\":\"H\"}", true, "H", {"enUS", "deDE", "enUS"}, 1, "T", 0},
        {"the same game dir", "{\"game_dir\":\"G\"}", false, "G", {"enUS", "deDE", "enUS"}, 1, "T", 0},
        {"expansion level alone", "{\"expansionLevel\":3}", false, "G", {"enUS", "deDE", "enUS"}, 1, "T", 3},
        {"a listed language", "{\"add_language\":\"deDE\"}", false, "G", {"enUS", "deDE", "enUS"}, 1, "T", 0},
        {"a new language", "{\"add_language\":\"frFR\"}", true, "G", {"enUS", "deDE", "enUS", "frFR"}, 1, "T", 0},
        {"removal of the first match", "{\"remove_language\":\"enUS\"}", true, "G", {"deDE", "enUS"}, 1, "T", 0},
        {"tome path wins", "{\"tome_path\":\"P\",\"tome_torrent\":\"R\"}", true, "G", {"enUS", "deDE", "enUS"}, 1, "P", 0},
        {"tome torrent", "{\"tome_torrent\":\"T\"}", true, "G", {"enUS", "deDE", "enUS"}, 0, "T", 0},
        {"force interrupt without a change", "{\"force_interrupt\":true}", true, "G", {"enUS", "deDE", "enUS"}, 1, "T", 0},
        {"nothing", "{}", false, "G", {"enUS", "deDE", "enUS"}, 1, "T", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handler and game are made anew for each row, so an install operation created by one row
        // cannot be found by the next.
        Scoped<PolicyHandler> handler(new PolicyHandler());
        Scoped<GameResource> game = GameResource::Create("tgm", handler, true);
        Scoped<LocalRequestInfo> start(new LocalRequestInfo);
        start->gameDir = "G";
        start->languages = {"enUS", "deDE", "enUS"};
        start->tomeKind = 1;
        start->tome = "T";
        game->game->SetLocalRequest(start);
        EXPECT_EQ(game->ApplyInstallRequestChanges(Reply(c.changes)), c.triggers);
        const Scoped<LocalRequestInfo> request = game->game->GetLocalRequest();
        EXPECT_EQ(request->gameDir, c.gameDir);
        EXPECT_EQ(request->languages, c.languages);
        EXPECT_EQ(request->tomeKind, c.tomeKind);
        EXPECT_EQ(request->tome, c.tome);
        EXPECT_EQ(request->expansionLevel, c.expansionLevel);
        // The request handed out before is never changed under its reader.
        EXPECT_EQ(start->gameDir, "G");
        EXPECT_EQ(start->languages.size(), 3u);
        EXPECT_EQ(bool(game->FindOperation(OPTYPE_INSTALL)), c.triggers);
        handler->Clear();
    }
}

}  // namespace
