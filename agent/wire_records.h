// The records the agent client reads the agent's JSON replies into, the bodies it writes, and the
// change detection with which it notices what the agent changed: the parsed reply, the game
// record and its binaries, the game entry shared with the setup's worker, the progress record,
// the launch record, the install form and the install request.
//
// Records held through counted pointers and read by other threads (the game record, the install
// request) are never changed once published: a change is made on a copy, and the copy replaces
// the held pointer under the game entry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/transport.h"
#include "foundation/ref_counted.h"
#include "json/elements.h"

namespace Agent {

template <class T>
using Scoped = Velmora::Lock::RefPtr<T>;

// A policy's name (policy_handler.h) and a game's name in the manager's registry: keys differing
// only in letter case are one key.
struct PolicyKey {
    uint64_t hash = 0;
    std::string text;

    PolicyKey() = default;
    explicit PolicyKey(const std::string& keyText);
    bool operator==(const PolicyKey& other) const { return hash == other.hash; }
    bool operator<(const PolicyKey& other) const { return static_cast<int64_t>(hash) < static_cast<int64_t>(other.hash); }
};

// ---- Member readers beyond the JSON library's (true and the value stored when the member has
// the type; false and the target untouched otherwise). ----
bool GetInt64(const json::Object& object, const std::string& name, int64_t& out);
bool GetStringList(const json::Object& object, const std::string& name, std::vector<std::string>& out);
bool GetDoubleList(const json::Object& object, const std::string& name, std::vector<double>& out);
bool GetInt64List(const json::Object& object, const std::string& name, std::vector<int64_t>& out);
bool GetStringMap(const json::Object& object, const std::string& name, std::map<std::string, std::string>& out);

struct GameBinary {
    std::string relativePath;
    std::string relativePath64;
    std::vector<std::string> launchArguments;
    bool operator==(const GameBinary& other) const {
        return relativePath == other.relativePath && relativePath64 == other.relativePath64 && launchArguments == other.launchArguments;
    }
};
using BinaryMap = std::map<std::string, GameBinary>;
bool ParseGameBinary(const json::Object& object, GameBinary& out);
bool GetBinaries(const json::Object& object, const std::string& name, BinaryMap& out);

bool AssignIfChanged(std::string& stored, const std::string& value);
bool AssignIfChanged(int64_t& stored, int64_t value);
bool AssignIfChanged(std::vector<int64_t>& stored, const std::vector<int64_t>& value);
bool AssignIfChanged(std::vector<double>& stored, const std::vector<double>& value);
bool AssignIfChanged(BinaryMap& stored, const BinaryMap& value);

// The parsed reply: the object and its member names in document order.
struct ParsedData {
    json::Object object;
    std::vector<std::string> names;

    // True when the body is empty (an empty object) or a JSON object; the reader's exceptions
    // stay inside.
    bool Parse(const Transport::Response& response);
    bool ParseText(const std::string& text);
    void CollectNames();
    void SetString(const std::string& name, const std::string& value);
    void SetBool(const std::string& name, bool value);
    void Clear();
};

// ---- The game as the agent last described it ----
enum UpdateMethod : int32_t { UPDATE_PATCH_ON_DEMAND = 0, UPDATE_CLIENT = 1, UPDATE_OTHER = 2 };
int32_t UpdateMethodFromText(const std::string& text);

class ServerData : public Velmora::Lock::RefCounted {
public:
    bool loaded = false;
    bool playable = false;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool backgroundDownloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool needsRebase = false;
    int32_t updateMethod = UPDATE_OTHER;
    double updateProgress = 0.0;
    std::string installDir;
    std::string localVersion = "0.0.0.0";
    std::string currentVersion = "0.0.0.0";
    bool supportsMultibox = false;
    std::string selectedLocale;
    std::vector<std::string> displayLocales;
    std::vector<std::string> installedLocales;
    BinaryMap binaries;
    std::string branch;
    int64_t lastPlayed = 0;
    bool filled = false;

    // Every field but `filled`.
    bool Equals(const ServerData& other) const;
    // The entry "game", else the unnamed one; none on a record not filled.
    const GameBinary* FindGameBinary() const;
};

// A full read into a new record; always true.
bool ParseServerData(const json::Object& object, ServerData& record);
// A merge of a later reply; true when a field changed.
bool UpdateServerData(const json::Object& object, ServerData& record);

// ---- The install request the client sends in answer to the install form ----
class LocalRequestInfo : public Velmora::Lock::RefCounted {
public:
    std::string gameDir;
    int32_t expansionLevel = 0;
    std::string primaryLanguage;
    std::string audioLocale;
    std::string locale;
    std::string shortcut;
    std::vector<std::string> languages;
    std::string authenticationKey;
    bool eulaAccepted = false;
    bool finalized = false;
    int32_t tomeKind = 0;  // 0 torrent, 1 disk, anything else none
    std::string tome;
};

void WriteLocalRequestInfo(const LocalRequestInfo& request, std::string& out);

// What the register request is made of (the register operation holds it).
struct RegisterRequest {
    std::string instructionsUrl;
    std::string instructionsDocument;  // a JSON object text the client built
    bool includeUid = false;
    std::string uid;
};
// Throws json::Exception when the instructions document is not a JSON object; its caller
// catches it.
void WriteRegisterBody(const RegisterRequest& request, std::string& out);

// The game's entry: its record and its install request, each replaced whole under a small lock
// so that the setup's worker reads a consistent record while the client's thread brings it up to
// date.
class GameData : public Velmora::Lock::RefCounted {
public:
    explicit GameData(const std::string& uid);

    const PolicyKey key;

    // Counted copies of the held pointers.
    Scoped<ServerData> GetServerData() const;
    Scoped<LocalRequestInfo> GetLocalRequest() const;
    // Holds `record` (new and not yet published) when it differs from the held one; the held
    // record is filled afterwards (a filled copy replaces it when it was not). True when the
    // record was replaced.
    bool SetServerData(const Scoped<ServerData>& record);
    // Holds `record` as it stands, filled or not (the not-found reply, a first load).
    void ReplaceServerData(const Scoped<ServerData>& record);
    void SetLocalRequest(const Scoped<LocalRequestInfo>& request);

private:
    mutable std::mutex lock_;
    Scoped<ServerData> server_;
    Scoped<LocalRequestInfo> localRequest_;
};

// A copy of a record, new and unshared, to be changed and then published.
Scoped<ServerData> CopyServerData(const ServerData& record);

// ---- Progress of a job ----
class InstallProgressInfo : public Velmora::Lock::RefCounted {
public:
    int32_t state = 0;
    int32_t error = 0;
    std::map<std::string, std::string> errorDetails;
    double progress = 0.0;
    double playableProgress = 0.0;
    int32_t timePlayable = 0;
    int32_t timeComplete = 0;
    int32_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::string errorMessage;
    std::vector<double> thresholds;
    bool paused = false;
    bool updateApplied = false;
    bool criticalUpdate = false;
    int64_t size = 0;
    std::vector<int64_t> downloadTotal;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> updateTotal;
    std::vector<int64_t> updateCurrent;
    int32_t previousError = 0;
};

bool UpdateProgressInfo(const json::Object& object, InstallProgressInfo& record);

// ---- A game the agent launched ----
class GameSession : public Velmora::Lock::RefCounted {
public:
    int32_t pid = 0;
    bool run64bit = false;
    std::string launchPath;
    std::vector<std::string> launchArguments;
};

bool ParseGameSession(const json::Object& object, GameSession& session);

// ---- The install form ----
struct GameDirSection {
    int32_t error = 0;
    int32_t warning = 0;
    std::string defaultDir;
    std::string dirname;
    int64_t requiredSpace = 0;
    bool replaceInstall = false;
    std::string gameDir;
};
struct AuthenticationSection {
    std::vector<std::string> urls;
    std::string authenticationKey;
    int32_t error = 0;
};
struct TomeSection {
    std::string tomePath;
    std::string tomeDir;
    std::string tomeTorrent;
    int32_t error = 0;
};
struct LanguageSection {
    std::vector<std::string> list;
    std::vector<std::string> defaults;
    std::vector<std::string> languages;
    int32_t error = 0;
};
struct EulaSection {
    std::string url;
    bool accepted = false;
    int32_t error = 0;
};

class InstallForm : public Velmora::Lock::RefCounted {
public:
    GameDirSection gameDir;
    AuthenticationSection authentication;
    TomeSection tome;
    LanguageSection language;
    EulaSection eula;
    bool finalized = false;
};

// False when a section is present but not an object, or misses its required member.
bool ParseInstallForm(const json::Object& object, InstallForm& form);

// The first member's name and value when that value is a string.
bool GetFirstStringMember(const json::Object& object, std::string& name, std::string& value);
// "quendra" and "client", compared exactly.
bool IsPlatformUid(const std::string& uid);

// Canonical dumps, one "field=value" per line, texts escaped as JSON strings (agentcli and the
// fixture tests).
std::string DumpServerData(const ServerData& record);
std::string DumpProgressInfo(const InstallProgressInfo& record);
std::string DumpGameSession(const GameSession& session);
std::string DumpInstallForm(const InstallForm& form);

}  // namespace Agent
