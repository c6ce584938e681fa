/*
 * Turns the agent's JSON replies into typed records, reports whether a reply changed anything, and
 * writes request bodies and readable dumps. ParsedData holds the parsed object; the readers below
 * it take members by name and type and leave a field alone when its member is missing or of the
 * wrong kind. The Merge helpers add the comparison that yields the "changed" results. GameData
 * hands out the current records under a lock and swaps whole records, so a published record is to
 * be treated as read-only: update a copy from CopyServerData, then set that copy.
 */
#include "agent/wire_records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/update_agent.h"
#include "foundation/hash.h"
#include "json/member_readers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace Agent {

// Both members are built from the argument rather than from each other, so their declaration order
// does not matter. The text keeps the spelling it was given; only the hash goes through the Upper
// variant.
PolicyKey::PolicyKey(const std::string& keyText) : hash(Velmora::Hash::Fnv1a64Upper(keyText.data(), keyText.size())), text(keyText) {}

namespace {

// The result points into the object itself, so it is good only while the object lives and the
// member is not removed. Null means no member of that name; a member of the wrong kind is still
// returned, and callers test the kind before they cast.
const json::UnknownElement* FindMember(const json::Object& object, const std::string& name) {
    const auto it = object.Find(name);
    return it == object.End() ? nullptr : &it->element;
}

// Converting a double outside the int64_t range is undefined in C++, hence the checks before the
// cast. In range, the fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2, while 1e300
// gives INT64_MAX.
int64_t ToInt64(double value) {
    if (!(value == value)) return 0;  // NaN
    // The literal has no exact double and rounds up to 2^63, one past INT64_MAX. The test must
    // therefore be >=, since 2^63 itself does not fit the cast.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// The array's elements of one kind, converted; false when the array has elements but none fits.
template <class T, class Pick>
bool GetList(const json::Object& object, const std::string& name, std::vector<T>& out, Pick pick) {
    // Elements are collected in a local vector and moved to the target only at the end, so each
    // false return leaves the caller's list as it was.
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsArray()) return false;
    const json::Array& array = member->CastToArray();
    std::vector<T> values;
    for (auto it = array.Begin(); it != array.End(); ++it) pick(*it, values);
    // Read as strings, ["a", 1] gives just "a", and [1, 2] fails because nothing fits. An empty
    // array is a valid answer and empties the target.
    if (!array.Empty() && values.empty()) return false;
    out = std::move(values);
    return true;
}

bool DoublesEqual(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;  // a NaN is never equal
    return true;
}

// The building block of change reporting: it returns true only when the stored value really
// differed, so repeating the same reply reports no change.
template <class T>
bool Merge(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

// The value is read into a local first, and && stops before Merge when the read fails. A reply
// without this member thus neither alters the field nor counts as a change. The sibling helpers
// follow the same pattern.
bool MergeBool(const json::Object& object, const char* name, bool& field) {
    bool value = false;
    return json::TryGetBool(object, name, value) && Merge(field, value);
}
bool MergeString(const json::Object& object, const char* name, std::string& field) {
    std::string value;
    return json::TryGetString(object, name, value) && Merge(field, value);
}
bool MergeDouble(const json::Object& object, const char* name, double& field) {
    double value = 0;
    if (!json::TryGetDouble(object, name, value) || value == field) return false;
    field = value;
    return true;
}
// A share of a job done, 0 to 1: a value beyond either end is taken as that end, one that is no
// finite number (a number too large for a double reads as infinite) is not taken at all.
bool MergeFraction(const json::Object& object, const char* name, double& field) {
    double value = 0;
    if (!json::TryGetDouble(object, name, value) || !std::isfinite(value)) return false;
    value = std::clamp(value, 0.0, 1.0);
    // Compared after the clamp, so that replies of 1.2 and then 1.5 both count as 1 and the second
    // is no change.
    if (value == field) return false;
    field = value;
    return true;
}
bool MergeInt32(const json::Object& object, const char* name, int32_t& field) {
    int value = 0;
    return json::TryGetInt(object, name, value) && Merge(field, static_cast<int32_t>(value));
}
// Reads through GetInt64 and not TryGetInt, so the value may exceed 32 bits, as byte counts and
// times can.
bool MergeInt64(const json::Object& object, const char* name, int64_t& field) {
    int64_t value = 0;
    return GetInt64(object, name, value) && Merge(field, value);
}
bool MergeStrings(const json::Object& object, const char* name, std::vector<std::string>& field) {
    std::vector<std::string> value;
    return GetStringList(object, name, value) && Merge(field, value);
}

// The game object's keys with their fields; a full read and a merge go through the same table.
bool MergeGameKeys(const json::Object& object, ServerData& record) {
    // Results are joined with |= because it evaluates its right side every time. With a
    // short-circuiting || the first changed key would keep the later ones from being merged.
    bool changed = false;
    changed |= MergeBool(object, "playable", record.playable);
    changed |= MergeBool(object, "download_complete", record.downloadComplete);
    changed |= MergeBool(object, "patch_application_complete", record.patchApplicationComplete);
    changed |= MergeBool(object, "background_download_complete", record.backgroundDownloadComplete);
    changed |= MergeBool(object, "background_download_available", record.backgroundDownloadAvailable);
    changed |= MergeBool(object, "needs_rebase", record.needsRebase);
    // The text is mapped to its code before the comparison. Two different texts that both map to
    // UPDATE_OTHER are therefore no change.
    std::string method;
    if (json::TryGetString(object, "update_method", method)) changed |= Merge(record.updateMethod, UpdateMethodFromText(method));
    changed |= MergeDouble(object, "update_progress", record.updateProgress);
    changed |= MergeString(object, "install_dir", record.installDir);
    changed |= MergeString(object, "local_version", record.localVersion);
    changed |= MergeString(object, "current_version", record.currentVersion);
    changed |= MergeBool(object, "supports_multibox", record.supportsMultibox);
    changed |= MergeString(object, "selected_locale", record.selectedLocale);
    changed |= MergeStrings(object, "display_locales", record.displayLocales);
    changed |= MergeStrings(object, "installed_locales", record.installedLocales);
    changed |= MergeString(object, "branch", record.branch);
    changed |= MergeInt64(object, "last_played", record.lastPlayed);
    return changed;
}

// The unnamed binary from the game object's top-level keys; true when any of them is there.
bool ReadTopLevelBinary(const json::Object& object, GameBinary& binary) {
    // Here too |= makes sure that all three keys are read, even after the first one was found.
    bool found = json::TryGetString(object, "binary_launch_path", binary.relativePath);
    found |= json::TryGetString(object, "binary_launch_path64", binary.relativePath64);
    found |= GetStringList(object, "launch_arguments", binary.launchArguments);
    return found;
}

// The value goes in as it is. Callers pass free text through Quoted first, which keeps it apart
// from the name=value layout around it.
void AppendLine(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
}
std::string Quoted(const std::string& text) {
    std::string out;
    json::Writer::AppendQuoted(text, out);
    return out;
}
std::string Flag(bool value) { return value ? "true" : "false"; }
// Seventeen significant digits are enough to read back the same double, at the price of longer
// text: 0.1 is written as 0.10000000000000001. The longest such output is far below 64 characters.
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}
// T is deduced from the vector and from the function pointer alike, so the converter must take
// exactly a const T&. Two elements a and b give [a,b]; an empty vector gives [].
template <class T>
std::string List(const std::vector<T>& values, std::string (*one)(const T&)) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += one(values[i]);
    }
    return out + "]";
}
std::string QuotedOne(const std::string& text) { return Quoted(text); }
// Number takes its argument by value and does not match the pointer type List expects; this
// wrapper has the right signature. Int64One does the same for the overloaded std::to_string.
std::string DoubleOne(const double& value) { return Number(value); }
std::string Int64One(const int64_t& value) { return std::to_string(value); }
// std::map iterates in key order, so equal maps give equal text whatever order the members arrived
// in.
std::string Map(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : map) {
        if (!first) out += ',';
        first = false;
        out += Quoted(name) + ':' + Quoted(value);
    }
    return out + "}";
}

}  // namespace

// The number passes through a double, which holds whole numbers exactly up to 2^53. Fractions and
// out-of-range values follow ToInt64. On false the target is untouched.
bool GetInt64(const json::Object& object, const std::string& name, int64_t& out) {
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsNumber()) return false;
    out = ToInt64(member->CastToNumber().Value());
    return true;
}

// This and the next two readers differ only in the element kind they pick. Elements of another
// kind are skipped without failing the read, within the rule GetList applies to lists where
// nothing fits.
bool GetStringList(const json::Object& object, const std::string& name, std::vector<std::string>& out) {
    return GetList(object, name, out, [](const json::UnknownElement& e, std::vector<std::string>& v) {
        if (e.IsString()) v.push_back(e.CastToString().Value());
    });
}

bool GetDoubleList(const json::Object& object, const std::string& name, std::vector<double>& out) {
    return GetList(object, name, out, [](const json::UnknownElement& e, std::vector<double>& v) {
        if (e.IsNumber()) v.push_back(e.CastToNumber().Value());
    });
}

bool GetInt64List(const json::Object& object, const std::string& name, std::vector<int64_t>& out) {
    return GetList(object, name, out, [](const json::UnknownElement& e, std::vector<int64_t>& v) {
        if (e.IsNumber()) v.push_back(ToInt64(e.CastToNumber().Value()));
    });
}

// Read whole into a temporary: a member that is not a string leaves the target as it was.
bool GetStringMap(const json::Object& object, const std::string& name, std::map<std::string, std::string>& out) {
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsObject()) return false;
    std::map<std::string, std::string> values;
    const json::Object& map = member->CastToObject();
    for (auto it = map.Begin(); it != map.End(); ++it) {
        if (!it->element.IsString()) return false;
        // Should a name occur twice, the later value replaces the earlier one.
        values[it->name] = it->element.CastToString().Value();
    }
    out = std::move(values);
    return true;
}

// No member is required, so the result is true even for an empty object. Launch arguments that are
// missing or unusable leave those already in the target.
bool ParseGameBinary(const json::Object& object, GameBinary& out) {
    json::TryGetString(object, "relative_path", out.relativePath);
    json::TryGetString(object, "relative_path_64", out.relativePath64);
    GetStringList(object, "launch_arguments", out.launchArguments);
    return true;
}

bool GetBinaries(const json::Object& object, const std::string& name, BinaryMap& out) {
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr || !member->IsObject()) return false;
    // Working on a copy also makes the read all or nothing: one entry that is not an object
    // returns false and the target keeps its earlier binaries.
    BinaryMap values = out;  // filled on top of the target, which is not cleared
    const json::Object& binaries = member->CastToObject();
    for (auto it = binaries.Begin(); it != binaries.End(); ++it) {
        if (!it->element.IsObject()) return false;
        // The index operator creates an entry for a new name and finds the existing one for a
        // known name, whose launch arguments then survive if the reply has none.
        ParseGameBinary(it->element.CastToObject(), values[it->name]);
    }
    out = std::move(values);
    return true;
}

bool AssignIfChanged(std::string& stored, const std::string& value) { return Merge(stored, value); }
bool AssignIfChanged(int64_t& stored, int64_t value) { return Merge(stored, value); }
bool AssignIfChanged(std::vector<int64_t>& stored, const std::vector<int64_t>& value) { return Merge(stored, value); }
// Since a NaN equals nothing, a list that contains one is stored and reported as changed on every
// call.
bool AssignIfChanged(std::vector<double>& stored, const std::vector<double>& value) {
    if (DoublesEqual(stored, value)) return false;
    stored = value;
    return true;
}
bool AssignIfChanged(BinaryMap& stored, const BinaryMap& value) { return Merge(stored, value); }

// ---- ParsedData ----

bool ParsedData::Parse(const Transport::Response& response) {
    // This clear serves the empty body, which counts as a successful reply without members. A
    // caller that needs a certain member must still look for it after true.
    Clear();
    if (response.body.empty()) return true;
    return ParseText(response.body);
}

bool ParsedData::ParseText(const std::string& text) {
    Clear();
    // The reader reports malformed text by throwing. It may have filled part of the object by
    // then, so the handler clears again and a failed parse never leaves half a reply behind.
    try {
        json::Reader::Read(object, text);
    } catch (const std::exception&) {
        Clear();
        return false;
    }
    // The names are rebuilt only after the whole text was read, so they match the object's
    // members, in the object's own order.
    CollectNames();
    return true;
}

void ParsedData::CollectNames() {
    names.clear();
    for (auto it = object.Begin(); it != object.End(); ++it) names.push_back(it->name);
}

void ParsedData::SetString(const std::string& name, const std::string& value) {
    // The lookup has to come before the assignment: indexing creates the member, after which every
    // name would look known and new ones would be missing from the list. Setting an existing name
    // again adds no second entry.
    if (object.Find(name) == object.End()) names.push_back(name);
    object[name] = json::String(value);
}

void ParsedData::SetBool(const std::string& name, bool value) {
    if (object.Find(name) == object.End()) names.push_back(name);
    object[name] = json::Boolean(value);
}

// The object and its name list are emptied together, because the setters rely on both describing
// the same members.
void ParsedData::Clear() {
    object.Clear();
    names.clear();
}

// ---- ServerData ----

int32_t UpdateMethodFromText(const std::string& text) {
    // The match is exact, including case and spaces, so "Client Update" or an empty text ends up
    // as UPDATE_OTHER.
    if (text == "patch on demand") return UPDATE_PATCH_ON_DEMAND;
    if (text == "client update") return UPDATE_CLIENT;
    return UPDATE_OTHER;
}

// The filled flag is left out on purpose of the comparison: SetServerData treats it separately. A
// new content field must be added here, or a change in it alone would make SetServerData keep the
// old record.
bool ServerData::Equals(const ServerData& o) const {
    return loaded == o.loaded && playable == o.playable && downloadComplete == o.downloadComplete &&
           patchApplicationComplete == o.patchApplicationComplete && needsRebase == o.needsRebase && updateMethod == o.updateMethod &&
           updateProgress == o.updateProgress && supportsMultibox == o.supportsMultibox && lastPlayed == o.lastPlayed &&
           backgroundDownloadAvailable == o.backgroundDownloadAvailable && backgroundDownloadComplete == o.backgroundDownloadComplete &&
           selectedLocale == o.selectedLocale && localVersion == o.localVersion && currentVersion == o.currentVersion &&
           installDir == o.installDir && binaries == o.binaries && branch == o.branch && displayLocales == o.displayLocales &&
           installedLocales == o.installedLocales;
}

const GameBinary* ServerData::FindGameBinary() const {
    // A record that has not been filled from a reply gives null, so callers must check. The named
    // "game" entry wins over the unnamed one. The pointer refers to the map inside this record, so
    // hold the record for as long as the pointer is used.
    if (!filled) return nullptr;
    auto it = binaries.find("game");
    if (it == binaries.end()) it = binaries.find("");
    return it == binaries.end() ? nullptr : &it->second;
}

// Meant for a first, full read: nothing is reported about changes and the result is true in every
// case.
bool ParseServerData(const json::Object& object, ServerData& record) {
    MergeGameKeys(object, record);
    GetBinaries(object, "binaries", record.binaries);
    GameBinary unnamed;
    ReadTopLevelBinary(object, unnamed);
    // Written after the list and without a condition. The unnamed entry therefore exists after
    // every full read, possibly with empty paths, and replaces an entry with an empty name from
    // the list.
    record.binaries[""] = unnamed;
    return true;
}

// Merges a reply into the record in place and tells whether anything differed. Because readers may
// hold a published record without the lock, pass one that is not yet published.
bool UpdateServerData(const json::Object& object, ServerData& record) {
    bool changed = MergeGameKeys(object, record);
    // Starts empty, not from the stored map, so a binary that the new list no longer names
    // disappears from the record.
    BinaryMap binaries;
    const bool listed = GetBinaries(object, "binaries", binaries);
    if (!listed) {
        // A reply without the list says nothing of the named binaries: they stay.
        binaries = record.binaries;
        binaries.erase("");
    }
    GameBinary unnamed;
    // ReadTopLevelBinary must stand on the left: with the operands swapped, a reply with a list
    // would skip the call and lose its top-level paths.
    const bool found = ReadTopLevelBinary(object, unnamed) || listed;
    if (found) {
        // The unnamed entry is replaced whole. If the reply has only binary_launch_path, a stored
        // "game" entry stays, while the unnamed one gets the new path and loses its earlier 64-bit
        // path and arguments. With neither a list nor top-level keys, this block is skipped and
        // all binaries stay.
        binaries[""] = unnamed;
        changed |= AssignIfChanged(record.binaries, binaries);
    }
    return changed;
}

Scoped<ServerData> CopyServerData(const ServerData& record) { return Scoped<ServerData>(new ServerData(record)); }

// ---- GameData ----

GameData::GameData(const std::string& uid)
    : key("game data " + uid), server_(new ServerData), localRequest_(new LocalRequestInfo) {}

// The lock covers only the handle, not the record's fields. The caller keeps the record it got
// even if another thread swaps in a new one, which works only as long as published records are not
// modified.
Scoped<ServerData> GameData::GetServerData() const {
    std::lock_guard<std::mutex> guard(lock_);
    return server_;
}

Scoped<LocalRequestInfo> GameData::GetLocalRequest() const {
    std::lock_guard<std::mutex> guard(lock_);
    return localRequest_;
}

// Returns true only if the content differs from the held record; otherwise the new record is
// dropped and the held one stays. Both handles are dereferenced, so neither may be null.
bool GameData::SetServerData(const Scoped<ServerData>& record) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!server_->Equals(*record)) {
        record->filled = true;  // not yet published: no other thread reads it
        server_ = record;
        return true;
    }
    // A first reply may equal the default record. The content is then unchanged and the result
    // stays false, yet the flag must be set, or FindGameBinary would go on returning null.
    if (!server_->filled) {
        // The held record may be in a reader's hands: a filled copy replaces it.
        Scoped<ServerData> filled = CopyServerData(*server_);
        filled->filled = true;
        server_ = filled;
    }
    return false;
}

// Swaps without comparing and without setting the filled flag, so the record counts as filled only
// if it already says so. It must not be null, since SetServerData dereferences the held record.
void GameData::ReplaceServerData(const Scoped<ServerData>& record) {
    std::lock_guard<std::mutex> guard(lock_);
    server_ = record;
}

void GameData::SetLocalRequest(const Scoped<LocalRequestInfo>& request) {
    std::lock_guard<std::mutex> guard(lock_);
    localRequest_ = request;
}

// ---- Install and register bodies ----

void WriteLocalRequestInfo(const LocalRequestInfo& request, std::string& out) {
    // Fields that are empty or false are left out of the body instead of being sent as empty
    // values, so the agent sees only what was set.
    json::Object object;
    if (!request.gameDir.empty()) object["game_dir"] = json::String(request.gameDir);
    if (request.eulaAccepted) object["eula"] = json::Boolean(true);
    // The primary language goes first and is not repeated: primary "enUS" with the list "deDE",
    // "enUS" gives ["enUS","deDE"]. Without a primary language the others are not sent either.
    if (!request.primaryLanguage.empty()) {
        json::Array languages;
        languages.Insert(json::String(request.primaryLanguage));
        for (const std::string& language : request.languages)
            if (language != request.primaryLanguage) languages.Insert(json::String(language));
        object["language"] = languages;
    }
    if (!request.audioLocale.empty()) object["selected_locale_audio"] = json::String(request.audioLocale);
    if (!request.locale.empty()) object["selected_locale"] = json::String(request.locale);
    if (!request.shortcut.empty()) object["shortcut"] = json::String(request.shortcut);
    if (!request.authenticationKey.empty()) object["authentication_key"] = json::String(request.authenticationKey);
    if (request.finalized) object["finalized"] = json::Boolean(true);
    // The kind selects one of two member names; any value other than 0 or 1 sends neither. Unlike
    // the fields above, an empty tome is written too.
    if (request.tomeKind == 1) object["tome_path"] = json::String(request.tome);
    if (request.tomeKind == 0) object["tome_torrent"] = json::String(request.tome);
    out.clear();
    json::Writer::Write(object, out);
}

void WriteRegisterBody(const RegisterRequest& request, std::string& out) {
    json::Object object;
    if (!request.instructionsUrl.empty()) {
        object["instructions_url"] = json::String(request.instructionsUrl);
    } else {
        // The document's own members become the body. No exception is caught here, so malformed
        // text leaves through the caller, with the output still untouched.
        json::Reader::Read(object, request.instructionsDocument);
    }
    // Set after the document is read, so this uid replaces one that the document may bring along.
    if (request.includeUid) object["uid"] = json::String(request.uid);
    out.clear();
    json::Writer::Write(object, out);
}

// ---- Progress, session, form ----

bool UpdateProgressInfo(const json::Object& object, InstallProgressInfo& record) {
    // Saved before the merge, on every call. With error 0 stored, a reply with 2100 leaves
    // previousError 0 and error 2100; the next reply makes both 2100. A caller can thus spot the
    // moment an error appears. It does not count toward the result.
    record.previousError = record.error;
    bool changed = false;
    changed |= MergeInt32(object, "state", record.state);
    changed |= MergeInt32(object, "error", record.error);
    std::map<std::string, std::string> details;
    // The details are replaced as a whole, not merged by key. A map with any value that is not a
    // string is ignored and the old details stay.
    if (GetStringMap(object, "error_details", details)) changed |= Merge(record.errorDetails, details);
    changed |= MergeFraction(object, "progress", record.progress);
    changed |= MergeFraction(object, "playable_progress", record.playableProgress);
    changed |= MergeInt32(object, "time_playable", record.timePlayable);
    changed |= MergeInt32(object, "time_complete", record.timeComplete);
    changed |= MergeInt32(object, "download_rate", record.downloadRate);
    changed |= MergeInt64(object, "download_remaining", record.downloadRemaining);
    changed |= MergeString(object, "error_message", record.errorMessage);
    std::vector<double> thresholds;
    if (GetDoubleList(object, "thresholds", thresholds)) changed |= AssignIfChanged(record.thresholds, thresholds);
    changed |= MergeBool(object, "paused", record.paused);
    changed |= MergeBool(object, "update_applied", record.updateApplied);
    changed |= MergeBool(object, "critical_update", record.criticalUpdate);
    changed |= MergeInt64(object, "size", record.size);
    // Pairs each key with a pointer to its field in the record, so four lists share one read. A
    // list that is missing or unusable leaves its field as it was.
    for (auto [name, field] : {std::pair{"download_total", &record.downloadTotal}, std::pair{"download_current", &record.downloadCurrent},
                               std::pair{"update_total", &record.updateTotal}, std::pair{"update_current", &record.updateCurrent}}) {
        std::vector<int64_t> values;
        if (GetInt64List(object, name, values)) changed |= AssignIfChanged(*field, values);
    }
    return changed;
}

bool ParseGameSession(const json::Object& object, GameSession& session) {
    int pid = 0;
    // The pid is the one required member; without it the session is left untouched.
    if (!json::TryGetInt(object, "pid", pid)) return false;
    session.pid = pid;
    json::TryGetString(object, "launch_path", session.launchPath);
    std::string arguments;
    json::TryGetString(object, "launch_arguments", arguments);
    // The arguments arrive as one string here, not as a list, and are stored unsplit as one
    // element, even when empty. The element is appended, so pass a fresh session.
    session.launchArguments.push_back(arguments);
    return true;
}

namespace {

// For sections where a missing code means the same as 0, so the callers need not tell the two
// apart.
int32_t ReadInt(const json::Object& object, const char* name) {
    int value = 0;
    json::TryGetInt(object, name, value);
    return value;
}

// The section is reset before reading, so nothing from an earlier form survives. The required
// space is mandatory: if it is missing or no number, the section fails, and with it the whole
// form.
bool ParseGameDirSection(const json::Object& o, GameDirSection& s) {
    s = GameDirSection();
    if (!GetInt64(o, "required_space", s.requiredSpace)) return false;
    s.error = ReadInt(o, "error");
    s.warning = ReadInt(o, "warning");
    json::TryGetString(o, "default", s.defaultDir);
    json::TryGetString(o, "dirname", s.dirname);
    json::TryGetBool(o, "replace_install", s.replaceInstall);
    json::TryGetString(o, "game_dir", s.gameDir);
    return true;
}
// No member is required in this section, so it cannot fail once it is an object; the tome and eula
// sections behave alike.
bool ParseAuthenticationSection(const json::Object& o, AuthenticationSection& s) {
    s = AuthenticationSection();
    GetStringList(o, "url", s.urls);
    json::TryGetString(o, "authentication_key", s.authenticationKey);
    s.error = ReadInt(o, "error");
    return true;
}
bool ParseTomeSection(const json::Object& o, TomeSection& s) {
    s = TomeSection();
    json::TryGetString(o, "tome_path", s.tomePath);
    json::TryGetString(o, "tome_dir", s.tomeDir);
    json::TryGetString(o, "tome_torrent", s.tomeTorrent);
    s.error = ReadInt(o, "error");
    return true;
}
bool ParseLanguageSection(const json::Object& o, LanguageSection& s) {
    s = LanguageSection();
    // The list of languages must be there. An empty one passes, one with elements but no strings
    // does not. The two lists after it are optional.
    if (!GetStringList(o, "list", s.list)) return false;
    GetStringList(o, "default", s.defaults);
    GetStringList(o, "language", s.languages);
    s.error = ReadInt(o, "error");
    return true;
}
bool ParseEulaSection(const json::Object& o, EulaSection& s) {
    s = EulaSection();
    json::TryGetString(o, "url", s.url);
    json::TryGetBool(o, "eula", s.accepted);
    s.error = ReadInt(o, "error");
    return true;
}

template <class Section>
bool ParseFormSection(const json::Object& object, const char* name, Section& section, bool (*read)(const json::Object&, Section&)) {
    // Three cases: an absent section is reset and counts as read, one that is not an object is an
    // error, and an object goes to its own reader, whose result decides.
    const json::UnknownElement* member = FindMember(object, name);
    if (member == nullptr) {
        section = Section();
        return true;
    }
    if (!member->IsObject()) return false;
    return read(member->CastToObject(), section);
}

}  // namespace

// Stops at the first section that fails. Sections before it already hold new values and those
// after it still hold old ones, so a form is to be used only after true.
bool ParseInstallForm(const json::Object& object, InstallForm& form) {
    if (!ParseFormSection(object, "eula", form.eula, ParseEulaSection)) return false;
    // The same name serves on two levels: the outer "tome_path" is the section, and a member
    // "tome_path" inside it is the path.
    if (!ParseFormSection(object, "tome_path", form.tome, ParseTomeSection)) return false;
    if (!ParseFormSection(object, "game_dir", form.gameDir, ParseGameDirSection)) return false;
    if (!ParseFormSection(object, "language", form.language, ParseLanguageSection)) return false;
    if (!ParseFormSection(object, "authentication_key", form.authentication, ParseAuthenticationSection)) return false;
    // Reset first, so that a reply without this member does not keep the state of an earlier form.
    form.finalized = false;
    json::TryGetBool(object, "finalized", form.finalized);
    return true;
}

// Looks at the first member only, in the object's own order; a string further back is not searched
// for. On false both outputs are unchanged.
bool GetFirstStringMember(const json::Object& object, std::string& name, std::string& value) {
    if (object.Empty()) return false;
    const auto first = object.Begin();
    if (!first->element.IsString()) return false;
    name = first->name;
    value = first->element.CastToString().Value();
    return true;
}

// An exact, case-sensitive comparison with the two platform uids; other uids belong to games as
// far as this test goes.
bool IsPlatformUid(const std::string& uid) { return uid == kPlatformUid || uid == kClientUid; }

// ---- Dumps ----

std::string DumpServerData(const ServerData& r) {
    std::string out;
    AppendLine(out, "loaded", Flag(r.loaded));
    AppendLine(out, "playable", Flag(r.playable));
    AppendLine(out, "download_complete", Flag(r.downloadComplete));
    AppendLine(out, "patch_application_complete", Flag(r.patchApplicationComplete));
    AppendLine(out, "background_download_complete", Flag(r.backgroundDownloadComplete));
    AppendLine(out, "background_download_available", Flag(r.backgroundDownloadAvailable));
    AppendLine(out, "needs_rebase", Flag(r.needsRebase));
    AppendLine(out, "update_method", std::to_string(r.updateMethod));
    AppendLine(out, "update_progress", Number(r.updateProgress));
    AppendLine(out, "install_dir", Quoted(r.installDir));
    AppendLine(out, "local_version", Quoted(r.localVersion));
    AppendLine(out, "current_version", Quoted(r.currentVersion));
    AppendLine(out, "supports_multibox", Flag(r.supportsMultibox));
    AppendLine(out, "selected_locale", Quoted(r.selectedLocale));
    AppendLine(out, "display_locales", List(r.displayLocales, QuotedOne));
    AppendLine(out, "installed_locales", List(r.installedLocales, QuotedOne));
    // One line per entry, in name order, so the unnamed binary comes first as binary="".
    for (const auto& [name, binary] : r.binaries) {
        AppendLine(out, "binary", Quoted(name) + " path=" + Quoted(binary.relativePath) + " path64=" + Quoted(binary.relativePath64) +
                                      " arguments=" + List(binary.launchArguments, QuotedOne));
    }
    AppendLine(out, "branch", Quoted(r.branch));
    AppendLine(out, "last_played", std::to_string(r.lastPlayed));
    AppendLine(out, "filled", Flag(r.filled));
    return out;
}

std::string DumpProgressInfo(const InstallProgressInfo& r) {
    std::string out;
    AppendLine(out, "state", std::to_string(r.state));
    AppendLine(out, "error", std::to_string(r.error));
    AppendLine(out, "error_details", Map(r.errorDetails));
    AppendLine(out, "progress", Number(r.progress));
    AppendLine(out, "playable_progress", Number(r.playableProgress));
    AppendLine(out, "time_playable", std::to_string(r.timePlayable));
    AppendLine(out, "time_complete", std::to_string(r.timeComplete));
    AppendLine(out, "download_rate", std::to_string(r.downloadRate));
    AppendLine(out, "download_remaining", std::to_string(r.downloadRemaining));
    AppendLine(out, "error_message", Quoted(r.errorMessage));
    AppendLine(out, "thresholds", List(r.thresholds, DoubleOne));
    AppendLine(out, "paused", Flag(r.paused));
    AppendLine(out, "update_applied", Flag(r.updateApplied));
    AppendLine(out, "critical_update", Flag(r.criticalUpdate));
    AppendLine(out, "size", std::to_string(r.size));
    AppendLine(out, "download_total", List(r.downloadTotal, Int64One));
    AppendLine(out, "download_current", List(r.downloadCurrent, Int64One));
    AppendLine(out, "update_total", List(r.updateTotal, Int64One));
    AppendLine(out, "update_current", List(r.updateCurrent, Int64One));
    // Not a wire key: it is the error that was stored before the last update, shown so the
    // transition can be seen.
    AppendLine(out, "previous_error", std::to_string(r.previousError));
    return out;
}

std::string DumpGameSession(const GameSession& s) {
    std::string out;
    AppendLine(out, "pid", std::to_string(s.pid));
    AppendLine(out, "launch_path", Quoted(s.launchPath));
    AppendLine(out, "launch_arguments", List(s.launchArguments, QuotedOne));
    return out;
}

// Each section takes a single line with its own name=value pairs, its error code included, so
// sections with equal member names stay apart.
std::string DumpInstallForm(const InstallForm& f) {
    std::string out;
    const GameDirSection& g = f.gameDir;
    AppendLine(out, "game_dir", "error=" + std::to_string(g.error) + " warning=" + std::to_string(g.warning) + " default=" +
                                    Quoted(g.defaultDir) + " dirname=" + Quoted(g.dirname) + " required_space=" +
                                    std::to_string(g.requiredSpace) + " replace_install=" + Flag(g.replaceInstall) +
                                    " game_dir=" + Quoted(g.gameDir));
    AppendLine(out, "authentication_key", "url=" + List(f.authentication.urls, QuotedOne) + " authentication_key=" +
                                              Quoted(f.authentication.authenticationKey) + " error=" +
                                              std::to_string(f.authentication.error));
    AppendLine(out, "tome_path", "tome_path=" + Quoted(f.tome.tomePath) + " tome_dir=" + Quoted(f.tome.tomeDir) + " tome_torrent=" +
                                     Quoted(f.tome.tomeTorrent) + " error=" + std::to_string(f.tome.error));
    AppendLine(out, "language", "list=" + List(f.language.list, QuotedOne) + " default=" + List(f.language.defaults, QuotedOne) +
                                    " language=" + List(f.language.languages, QuotedOne) + " error=" +
                                    std::to_string(f.language.error));
    AppendLine(out, "eula", "url=" + Quoted(f.eula.url) + " eula=" + Flag(f.eula.accepted) + " error=" + std::to_string(f.eula.error));
    AppendLine(out, "finalized", Flag(f.finalized));
    return out;
}

}  // namespace Agent
