/*
 * Feeds literal JSON through the parsers, merges, writers and dumps of the agent's records and
 * compares the results with exact text. Most record checks go the same way: Read turns a literal
 * into an object, a parse or merge fills the record, and Line picks one field out of its dump, so
 * an expectation depends on the dump format as well as on the parser. The writers are checked by
 * their exact bytes and by reading their output back. The last test runs a reader thread against a
 * publishing one to check that records are replaced whole.
 */
#include "agent/wire_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace Agent;

// Malformed text leaves through the reader's exception and fails the calling test, so this suits
// only literals that are meant to parse; refused bodies go through ParsedData instead.
json::Object Read(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// The dump lines of one field, joined by " | ".
std::string Line(const std::string& dump, const std::string& field) {
    std::string out;
    for (size_t at = 0; at < dump.size();) {
        const size_t end = dump.find('\n', at);
        const std::string line = dump.substr(at, end - at);
        // rfind from position 0 tests for a prefix only. The "=" belongs to the prefix so that
        // binary does not also pick up a longer field name that starts with it.
        if (line.rfind(field + "=", 0) == 0) out += (out.empty() ? "" : " | ") + line.substr(field.size() + 1);
        at = end == std::string::npos ? dump.size() : end + 1;
    }
    return out.empty() ? "<none>" : out;
}

TEST(AgentGameRecord, FullReadsAndMerges) {
    struct Case {
        const char* name;
        const char* first;   // read into a new record
        const char* second;  // merged afterwards; null: none
        const char* field;
        const char* expected;
        bool changed;  // what the merge answers
    };
    // Each row names the one field it looks at, so a side effect on another field goes unnoticed
    // unless it alters the merge's answer. In rows without a second text, the changed column is
    // not looked at.
    const Case cases[] = {
        {"versions default", "{}", nullptr, "local_version", "\"0.0.0.0\"", false},
        {"current version default", "{\"local_version\":\"1.0\"}", nullptr, "current_version", "\"0.0.0.0\"", false},
        {"patch on demand", "{\"update_method\":\"patch on demand\"}", nullptr, "update_method", "0", false},
        {"client update", "{\"update_method\":\"client update\"}", nullptr, "update_method", "1", false},
        {"other method", "{\"update_method\":\"torrent\"}", nullptr, "update_method", "2", false},
        {"no binary keys: the unnamed entry", "{}", nullptr, "binary", "\"\" path=\"\" path64=\"\" arguments=[]", false},
        {"a merge without binary keys keeps them", "{\"binary_launch_path\":\"a.exe\",\"launch_arguments\":[\"-x\"]}",
         "{\"playable\":true}", "binary", "\"\" path=\"a.exe\" path64=\"\" arguments=[\"-x\"]", true},
        {"binary_launch_path alone replaces the unnamed entry",
         "{\"binary_launch_path\":\"a.exe\",\"binary_launch_path64\":\"a64.exe\",\"launch_arguments\":[\"-x\"]}",
         "{\"binary_launch_path\":\"b.exe\"}", "binary", "\"\" path=\"b.exe\" path64=\"\" arguments=[]", true},
        {"named binaries stay when only the unnamed one changes",
         "{\"binaries\":{\"game\":{\"relative_path\":\"g.exe\"}},\"binary_launch_path\":\"a.exe\"}", "{\"binary_launch_path\":\"b.exe\"}",
         "binary", "\"\" path=\"b.exe\" path64=\"\" arguments=[] | \"game\" path=\"g.exe\" path64=\"\" arguments=[]", true},
        {"numbers are no locales", "{\"display_locales\":[\"enUS\"]}", "{\"display_locales\":[1,2]}", "display_locales", "[\"enUS\"]",
         false},
        {"an empty array empties the list", "{\"display_locales\":[\"enUS\"]}", "{\"display_locales\":[]}", "display_locales", "[]", true},
        {"a value of another type is ignored", "{\"install_dir\":\"C:\\\\G\"}", "{\"install_dir\":5}", "install_dir", "\"C:\\\\G\"", false},
        {"the same value is no change", "{\"branch\":\"ptr\"}", "{\"branch\":\"ptr\"}", "branch", "\"ptr\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerData record;
        ASSERT_TRUE(ParseServerData(Read(c.first), record));
        // The merge works on the record the first read filled, which is how a row tells a member
        // that is absent or of the wrong type (the old value stays) from one that is present but
        // empty (the old value goes).
        if (c.second != nullptr) {
            EXPECT_EQ(UpdateServerData(Read(c.second), record), c.changed);
        }
        EXPECT_EQ(Line(DumpServerData(record), c.field), c.expected);
    }
}

// FindGameBinary answers null until the record is filled, even with binaries present. After that
// "game" wins over the unnamed entry that binary_launch_path fills, and erasing "game" makes
// top.exe the answer.
TEST(AgentGameRecord, NamedBinariesAndTheBinaryToLaunch) {
    ServerData record;
    ParseServerData(Read("{\"binaries\":{\"game\":{\"relative_path\":\"g.exe\",\"relative_path_64\":\"g64.exe\",\"launch_arguments\":[\"-a\"]}},"
                         "\"binary_launch_path\":\"top.exe\"}"),
                    record);
    EXPECT_EQ(record.FindGameBinary(), nullptr);  // not filled yet
    record.filled = true;
    ASSERT_NE(record.FindGameBinary(), nullptr);
    EXPECT_EQ(record.FindGameBinary()->relativePath, "g.exe");
    record.binaries.erase("game");
    EXPECT_EQ(record.FindGameBinary()->relativePath, "top.exe");
    // A binary that is no object fails the whole map, which keeps what it had.
    BinaryMap binaries = record.binaries;
    // The entry x is a valid object and comes before the bad y, so this also checks that entries
    // read before the failure do not leak into the target map.
    EXPECT_FALSE(GetBinaries(Read("{\"binaries\":{\"x\":{},\"y\":3}}"), "binaries", binaries));
    EXPECT_EQ(binaries, record.binaries);
}

TEST(AgentGameRecord, GameDataPublishesFilledCopies) {
    Scoped<GameData> game(new GameData("tgm"));
    // The key is built from the uid behind a "GAME DATA " prefix, and tgm matches TGM because keys
    // ignore letter case. The comparison looks at the hash alone.
    EXPECT_EQ(game->key, PolicyKey("GAME DATA TGM"));
    // Holding this pointer across the calls below keeps the first record alive, so it can be
    // checked that publishing left it untouched.
    const Scoped<ServerData> before = game->GetServerData();
    Scoped<ServerData> same(new ServerData);
    // A default record equals the one a new entry holds. Equals leaves out the filled flag, so
    // filling alone is not reported as a replacement.
    EXPECT_FALSE(game->SetServerData(same));
    // Equal records replace nothing, but the held one is filled now, on a copy: a reader keeps
    // the record it took.
    EXPECT_TRUE(game->GetServerData()->filled);
    EXPECT_FALSE(before->filled);
    Scoped<ServerData> other(new ServerData);
    other->playable = true;
    EXPECT_TRUE(game->SetServerData(other));
    // The pointers are compared, not the contents: the entry holds the very record passed in and
    // marks it filled. The caller must therefore not change that record after handing it over.
    EXPECT_EQ(game->GetServerData().Get(), other.Get());
    EXPECT_TRUE(other->filled);
}

TEST(AgentProgressRecord, MergesReportChangesOnce) {
    InstallProgressInfo progress;
    const json::Object reply = Read("{\"state\":1001,\"error\":805,\"progress\":0.5,\"error_details\":{\"a\":\"b\"},\"download_total\":[1,2],"
                                    "\"thresholds\":[0.25]}");
    EXPECT_TRUE(UpdateProgressInfo(reply, progress));
    // previousError takes the error held before the merge: 0 after the first reply, then 805 after
    // the same reply is merged again. That second merge still answers false, so a move of
    // previousError alone does not count as a change.
    EXPECT_EQ(progress.previousError, 0);
    EXPECT_FALSE(UpdateProgressInfo(reply, progress));
    EXPECT_EQ(progress.previousError, progress.error);
    // Details holding a number are not taken; the previous ones stay.
    EXPECT_FALSE(UpdateProgressInfo(Read("{\"error_details\":{\"a\":\"c\",\"n\":1}}"), progress));
    EXPECT_EQ(Line(DumpProgressInfo(progress), "error_details"), "{\"a\":\"b\"}");
    EXPECT_EQ(Line(DumpProgressInfo(progress), "download_total"), "[1,2]");
}

// A session without a pid is refused. The arguments are read as a single text, so "-a -b" becomes
// one list element and is not split at the space.
TEST(AgentGameSession, PidIsRequiredAndArgumentsAreOneText) {
    GameSession session;
    EXPECT_FALSE(ParseGameSession(Read("{\"launch_path\":\"x\"}"), session));
    EXPECT_TRUE(ParseGameSession(Read("{\"pid\":42,\"launch_path\":\"g.exe\",\"launch_arguments\":\"-a -b\"}"), session));
    EXPECT_EQ(DumpGameSession(session), "pid=42\nlaunch_path=\"g.exe\"\nlaunch_arguments=[\"-a -b\"]\n");
    GameSession array;
    EXPECT_TRUE(ParseGameSession(Read("{\"pid\":1,\"launch_arguments\":[\"-a\"]}"), array));
    // An array is not a text, so the value read stays empty, yet it is still stored as the list's
    // one element. The list holds one empty string here and is not itself empty.
    EXPECT_EQ(array.launchArguments, std::vector<std::string>{""});
}

TEST(AgentInstallForm, RequiredMembersAndSections) {
    struct Case {
        const char* body;
        bool ok;
    };
    // A section may be missing altogether, but once present it must be an object with its required
    // member: required_space for game_dir, and a list of texts for language.
    const Case cases[] = {
        {"{\"game_dir\":{\"dirname\":\"Q\"}}", false},                     // no required_space
        {"{\"language\":{\"default\":[\"enUS\"]}}", false},               // no list
        {"{\"language\":{\"list\":[1]}}", false},                         // a list without texts
        {"{\"eula\":5}", false},                                          // a section that is no object
        {"{}", true},                                                     // no sections at all
        {"{\"game_dir\":{\"required_space\":12},\"finalized\":true}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        InstallForm form;
        EXPECT_EQ(ParseInstallForm(Read(c.body), form), c.ok);
    }
    InstallForm form;
    ASSERT_TRUE(ParseInstallForm(Read("{\"game_dir\":{\"default\":\"C:\\\\Games\\\\\",\"dirname\":\"Quendra\",\"required_space\":123456789},"
                                      "\"language\":{\"list\":[\"enUS\",\"deDE\"],\"default\":[\"enUS\"],\"language\":[]},"
                                      "\"eula\":{\"url\":\"u\",\"eula\":false},\"finalized\":false}"),
                                 form));
    // A whole section is dumped on one line, including members the reply left out, which show
    // their defaults, such as error=0 and the empty game_dir.
    EXPECT_EQ(Line(DumpInstallForm(form), "game_dir"),
              "error=0 warning=0 default=\"C:\\\\Games\\\\\" dirname=\"Quendra\" required_space=123456789 replace_install=false game_dir=\"\"");
    EXPECT_EQ(Line(DumpInstallForm(form), "language"), "list=[\"enUS\",\"deDE\"] default=[\"enUS\"] language=[] error=0");
}

// Members are written in a fixed order and only when they carry something: empty texts and false
// flags are left out, which is why a default request with tome kind 2 comes out as "{}".
TEST(AgentInstallRequest, WrittenInOrderUnderItsConditions) {
    LocalRequestInfo request;
    request.tomeKind = 2;
    std::string out;
    WriteLocalRequestInfo(request, out);
    EXPECT_EQ(out, "{}");  // tome kind 2 writes no tome

    request.gameDir = "C:\\Games\\Quendra";
    request.eulaAccepted = true;
    request.primaryLanguage = "enUS";
    // The primary language is in this list too, yet the output has enUS once, at the front.
    // Without the list the primary language is still written, as the round trip test below relies
    // on.
    request.languages = {"enUS", "deDE", "frFR"};
    request.finalized = true;
    request.tomeKind = 1;
    request.tome = "D:\\tome";
    // The string still holds the "{}" of the previous call; the exact comparison shows that the
    // writer replaces its target and does not append to it.
    WriteLocalRequestInfo(request, out);
    EXPECT_EQ(out,
              "{\n\t\"game_dir\" : \"C:\\\\Games\\\\Quendra\",\n\t\"eula\" : true,\n\t\"language\" : [\n\t\t\"enUS\",\n\t\t\"deDE\",\n\t\t\"frFR\"\n\t],"
              "\n\t\"finalized\" : true,\n\t\"tome_path\" : \"D:\\\\tome\"\n}");
    // A fresh request has tome kind 0, so the same tome text now goes out as tome_torrent and not
    // as tome_path.
    request = LocalRequestInfo();
    request.tome = "magnet";
    WriteLocalRequestInfo(request, out);
    EXPECT_EQ(out, "{\n\t\"tome_torrent\" : \"magnet\"\n}");
}

TEST(AgentRegisterBody, UrlOrDocumentAndTheUid) {
    RegisterRequest request;
    request.instructionsUrl = "http://x/i";
    request.includeUid = true;
    request.uid = "tgm";
    std::string out;
    WriteRegisterBody(request, out);
    EXPECT_EQ(out, "{\n\t\"instructions_url\" : \"http://x/i\",\n\t\"uid\" : \"tgm\"\n}");
    // With the URL empty the writer turns to the document. "[1]" is valid JSON but an array, so it
    // shows that an object is demanded and not merely text that parses.
    request.instructionsUrl.clear();
    request.instructionsDocument = "[1]";
    EXPECT_THROW(WriteRegisterBody(request, out), std::exception);
}

// Texts with a quote, a backslash and a tab come back unchanged through every writer.
TEST(AgentWireRecords, AwkwardTextsRoundTrip) {
    const std::string awkward = "a\"b\\c\td";
    LocalRequestInfo request;
    request.gameDir = awkward;
    request.primaryLanguage = awkward;
    request.shortcut = awkward;
    request.tomeKind = 1;
    request.tome = awkward;
    std::string out;
    WriteLocalRequestInfo(request, out);
    const json::Object back = Read(out);
    for (const char* name : {"game_dir", "shortcut", "tome_path"}) EXPECT_EQ(back[name].CastToString().Value(), awkward) << name;
    // The languages list was left empty, so the first element of the array can only be the primary
    // language.
    EXPECT_EQ(back["language"].CastToArray().Begin()->CastToString().Value(), awkward);

    RegisterRequest registration;
    registration.instructionsUrl = awkward;
    registration.includeUid = true;
    registration.uid = awkward;
    WriteRegisterBody(registration, out);
    EXPECT_EQ(Read(out)["uid"].CastToString().Value(), awkward);

    ParsedData data;
    data.SetString("title", awkward);
    data.SetBool("flag", true);
    // Setting a name again overwrites the value but adds no second entry to names, which keeps the
    // order of first setting.
    data.SetString("title", awkward + "2");
    EXPECT_EQ(data.names, (std::vector<std::string>{"title", "flag"}));
    out.clear();
    json::Writer::Write(data.object, out);
    ParsedData read;
    Transport::Response response;
    response.body = out;
    ASSERT_TRUE(read.Parse(response));
    EXPECT_EQ(read.object, data.object);
}

TEST(AgentParsedData, EmptyBodyIsAnObjectAndOthersAreRefused) {
    ParsedData data;
    Transport::Response response;
    EXPECT_TRUE(data.Parse(response));
    EXPECT_TRUE(data.object.Empty());
    // In turn an array, text that is no JSON, an object cut short and a bare string. Each must
    // answer false and leave the object empty, with nothing half read.
    for (const char* body : {"[1]", "nope", "{\"a\":", "\"x\""}) {
        response.body = body;
        EXPECT_FALSE(data.Parse(response)) << body;
        EXPECT_TRUE(data.object.Empty());
    }
    response.body = "{\"b\":1,\"a\":2}";
    ASSERT_TRUE(data.Parse(response));
    // The names keep the order of the text, b before a, and are not sorted. GetFirstStringMember
    // then looks at b alone, finds a number and fails.
    EXPECT_EQ(data.names, (std::vector<std::string>{"b", "a"}));
    std::string name, value;
    EXPECT_FALSE(GetFirstStringMember(data.object, name, value));
    EXPECT_TRUE(GetFirstStringMember(Read("{\"install\":\"/install/j1\",\"x\":1}"), name, value));
    EXPECT_EQ(name + " " + value, "install /install/j1");
    EXPECT_TRUE(IsPlatformUid("quendra"));
    EXPECT_FALSE(IsPlatformUid("Quendra"));
}

}  // namespace

namespace {

// The setup's worker reads the game record while the client's thread replaces it: a reader
// always sees one whole record.
TEST(AgentGameRecord, ReadersSeeWholeRecordsWhileTheyAreReplaced) {
    Scoped<GameData> game(new GameData("tgm"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            // The counted copy keeps this record alive through both reads below, even if the
            // writer replaces it in between. The record a new entry starts with is unfilled and
            // has no folder, so the filled check passes over it.
            const Scoped<ServerData> record = game->GetServerData();
            // Every record written below has an install folder matching its playable flag.
            if (record->filled && record->installDir != (record->playable ? "C:\\P" : "C:\\N")) ADD_FAILURE() << record->installDir;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The change goes into a copy because two fields are set one after the other; done on the
        // held record, the reader could see the new flag beside the old folder. The flag
        // alternates, so each round differs from the held record and is published.
        Scoped<ServerData> next = CopyServerData(*game->GetServerData());
        next->playable = (i % 2) == 0;
        next->installDir = next->playable ? "C:\\P" : "C:\\N";
        game->SetServerData(next);
    }
    // The flag must be set before the join, as the reader's loop ends on nothing else.
    done.store(true);
    reader.join();
}

}  // namespace
