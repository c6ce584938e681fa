/*
 * Turns the setup's milestones into analytics events: session start and stop, install reports,
 * self-patches, errors and page views. A process-wide session state and the stored event header,
 * both guarded by StateLock, supply what the events have in common. Most senders copy what they
 * need under the lock, release it, build the events with Logger and then lock again to record the
 * step just reported. That last step is what a later error event carries. SetClientId and
 * BeginSession fill the header, so they come before the events that depend on it.
 */
#include "analytics/bootstrapper_events.h"

#include <windows.h>

#include "analytics/logger.h"
#include "foundation/hash.h"
#include "foundation/registry.h"
#include "log/log.h"

namespace Bootstrapper::Analytics {

namespace {

using qdp::analytics::BoolField;
using qdp::analytics::EventHeader;
using qdp::analytics::IntField;
using qdp::analytics::Logger;
using qdp::analytics::StringField;

constexpr const char* kSetupVersion = THALGRIM_SETUP_VERSION;
// Reported as the step of an error that occurs before any step has been recorded.
constexpr const char* kUnknown = "Unknown";
// Stands for a missing session number and is also the largest uint64_t, so text that is too large
// gives the same result as text without a number.
constexpr uint64_t kNoSessionNumber = ~0ull;
// File time of 1970-01-01 00:00 UTC, in 100 ns units since 1601.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
constexpr int32_t kCustomVariableIndex = 3;
constexpr int32_t kCustomVariableScope = 2;

// Read and written only with StateLock held, as is the header in EventHeaderStorage.
struct SessionState {
    std::string lastStep = kUnknown;
    std::string lastGameUid = kUnknown;
    bool isSetupMode = true;
    std::string currentStateName;
    SessionServices services;
};

// Constructed on first use, so it does not depend on the order in which globals are initialized.
// It takes no lock itself; the caller must hold StateLock.
SessionState& State() {
    static SessionState state;
    return state;
}

uint64_t SeedBase() {
    static const uint64_t seed = Velmora::Hash::Fnv1a64("seedBase", 8);
    return seed;
}

// Null for an unknown type, which ReportError takes as the sign to log without sending.
const char* ErrorTypeText(int32_t type) {
    switch (type) {
        case ERROR_IMPRESSION: return "bootstrapper error-impression";
        case ERROR_CLICK_THROUGH: return "bootstrapper error-click-through";
        case ERROR_INVISIBLE: return "bootstrapper error-invisible";
        default: return nullptr;
    }
}

// Skips leading white space, reads decimal digits and ignores what follows them: " 42x" gives 42.
// Empty text, or a sign or letter before the first digit, gives kNoSessionNumber.
uint64_t ParseSessionNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return kNoSessionNumber;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tests before multiplying, so the arithmetic never wraps. With 1844674407370955161 read
        // so far, a further 5 still fits and gives exactly the maximum, while a 6 lowers the bound
        // to 1844674407370955160 and returns here.
        if (value > (kNoSessionNumber - digit) / 10) return kNoSessionNumber;  // saturates like strtoull
        value = value * 10 + digit;
    }
    return value;
}

// The persistent user id; the caller holds StateLock.
std::string UserUuidLocked() {
    // The callback runs with StateLock held. The mutex is not recursive, so the callback must not
    // call functions here that take it, such as CurrentStateName. The same holds for
    // gameMapApplied.
    if (State().services.userUuid) return State().services.userUuid();
    // Zero-filled, so the result is empty text if the read stores nothing.
    char id[Velmora::Registry::kUserUuidSize] = {};
    Velmora::Registry::ReadUserUuid(id);
    return id;
}

// A service that is not set counts as "not applied".
bool GameMapAppliedLocked() { return State().services.gameMapApplied && State().services.gameMapApplied(); }

// The calls every event ends with: the header, the timestamp, the custom variables.
void Finish(Logger& logger, const EventHeader& header) {
    // The timestamp is taken here, once per event, so events that share one header copy still
    // carry their own times.
    logger.SetHeader(header)
        .SetInt64Field({"timestamp", MakeTimestamp()})
        .SetCustomVariables(MakeCustomVariables());
}

void SendPageViewWith(const std::string& page, const EventHeader& header) {
    Logger logger;
    logger.AddSinkType("GA").SetType("pageview").SetStringField({"pageview", page});
    Finish(logger, header);
}

// "conversion", "setup" or "launcher", "-" and the word; the caller holds StateLock.
std::string StepTextLocked(const char* word) {
    // An applied game mapping outranks the setup flag: with both true, the word "start" gives
    // "conversion-start".
    const char* mode = GameMapAppliedLocked() ? "conversion" : State().isSetupMode ? "setup" : "launcher";
    return std::string(mode) + "-" + word;
}

// Sends the page view, in setup mode only, and then the BI event. Call it without StateLock, which
// it takes at the end. The header and texts come in as copies, so a concurrent change of the
// session cannot mix into these events.
void SendSessionStep(bool igrMode, bool setupMode, const std::string& step, const std::string& gameUid,
                     const std::string& locale, const std::string& uuid, const EventHeader& header) {
    if (setupMode) SendPageViewWith("/" + step + "/", header);
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetType("BootstrapperSession")
            .SetStringField({"step", step})
            .SetStringField({"uuid", uuid})
            .SetStringField({"game_uid", gameUid})
            .SetStringField({"game_locale", locale})
            .SetIntField({"bootstrapper_version", kSetupBuildNumber})
            .SetBoolField({"is_igr_mode", igrMode});
        Finish(logger, header);
    }
    // The step is recorded after its events, so an error reported meanwhile on another thread
    // still names the previous step.
    std::lock_guard<std::mutex> guard(StateLock());
    State().lastStep = step;
}

}  // namespace

void SetSessionServices(const SessionServices& services) {
    std::lock_guard<std::mutex> guard(StateLock());
    State().services = services;
}

std::mutex& StateLock() {
    static std::mutex lock;
    return lock;
}

void SetCurrentStateName(const std::string& name) {
    std::lock_guard<std::mutex> guard(StateLock());
    State().currentStateName = name;
}

// Returns a copy made under the lock, so the caller can use the text while another thread replaces
// it.
std::string CurrentStateName() {
    std::lock_guard<std::mutex> guard(StateLock());
    return State().currentStateName;
}

int64_t MakeTimestamp() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t fileTime = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Ten units of 100 ns make one microsecond: one second past the epoch is 10000000 units and
    // gives 1000000.
    return static_cast<int64_t>((fileTime - kUnixEpochFileTime) / 10);
}

qdp::analytics::CustomVariables MakeCustomVariables() {
    qdp::analytics::CustomVariables variables;
    variables.variables.push_back({kCustomVariableIndex, "BootstrapperVersion", kCustomVariableScope, kSetupVersion});
    return variables;
}

// BeginSession leaves the client id as it is, so set it first if the events of the session start
// are to carry it.
void SetClientId(const std::string& clientId) {
    std::lock_guard<std::mutex> guard(StateLock());
    EventHeaderStorage().clientId = clientId.empty() ? UserUuidLocked() : clientId;
}

// Stores the session's data, then sends an optional SessionGenerate event followed by the start
// step. Everything the events need is gathered in one locked block, which must end before
// SendSessionStep takes the same lock.
void BeginSession(bool sessionGenerated, const std::string& locale, const std::string& region,
                  const std::string& sessionNumber, bool igrMode, bool setupMode, const std::string& gameUid) {
    EventHeader header;
    std::string step;
    std::string uuid;
    {
        std::lock_guard<std::mutex> guard(StateLock());
        EventHeader& stored = EventHeaderStorage();
        stored.reserved1 = 0;
        stored.reserved2 = 0;
        stored.seedBase = SeedBase();
        stored.sessionId = ParseSessionNumber(sessionNumber);
        stored.igrMode = igrMode;
        stored.applicationVersion = kSetupVersion;
        stored.locale = locale;
        stored.region = region;
        State().lastGameUid = gameUid;
        State().isSetupMode = setupMode;
        header = stored;
        // Must follow the assignment of isSetupMode, which StepTextLocked reads.
        step = StepTextLocked("start");
        uuid = UserUuidLocked();
    }
    if (sessionGenerated) {
        Logger logger;
        logger.AddSinkType("BI").SetType("SessionGenerate").SetStringField({"uuid", uuid});
        Finish(logger, header);
    }
    SendSessionStep(igrMode, setupMode, step, gameUid, locale, uuid, header);
}

// Works from what BeginSession stored, but determines the mode word anew. If the game mapping was
// applied in between, a session that began with "setup-start" ends with "conversion-stop".
void EndSession() {
    EventHeader header;
    std::string step, gameUid, uuid;
    bool setupMode = true;
    {
        std::lock_guard<std::mutex> guard(StateLock());
        header = EventHeaderStorage();
        step = StepTextLocked("stop");
        gameUid = State().lastGameUid;
        setupMode = State().isSetupMode;
        uuid = UserUuidLocked();
    }
    SendSessionStep(header.igrMode, setupMode, step, gameUid, header.locale, uuid, header);
}

// Unlike the session steps, the page view is sent in launcher mode too. The page is given without
// outer slashes: "install/landing" becomes "/install/landing/".
void SendInstallReport(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
    EventHeader header;
    bool setupMode = true;
    {
        std::lock_guard<std::mutex> guard(StateLock());
        header = EventHeaderStorage();
        setupMode = State().isSetupMode;
    }
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetType("BootstrapperInstallReport")
            .SetStringField({"step", step})
            .SetIntField({"retail_agent_version", retailAgentVersion})
            .SetIntField({"beta_agent_version", betaAgentVersion})
            .SetBoolField({"is_bootstapper_setup", setupMode});
        Finish(logger, header);
    }
    SendPageViewWith("/" + page + "/", header);
    std::lock_guard<std::mutex> guard(StateLock());
    State().lastStep = step;
}

void SendSelfPatch(int32_t newVersion) {
    EventHeader header;
    {
        std::lock_guard<std::mutex> guard(StateLock());
        header = EventHeaderStorage();
    }
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetType("BootstrapperSelfPatch")
            .SetIntField({"new_version", newVersion})
            .SetIntField({"old_version", kSetupBuildNumber});
        Finish(logger, header);
    }
    std::lock_guard<std::mutex> guard(StateLock());
    // Fixed text, so errors reported after a self-patch carry "selfupdate" until another step is
    // recorded.
    State().lastStep = "selfupdate";
}

// Writes the log line first, so even a report with empty text or an unknown type leaves a trace
// before the early return. The caller must not hold StateLock.
void ReportError(int32_t type, const std::string& text, const std::string& additionalInfo) {
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR)
        << "Reporting error string: " << qdra::log::EscapeOutsideText(text)
        << " additionalInfo: " << qdra::log::EscapeOutsideText(additionalInfo);
    const char* typeText = ErrorTypeText(type);
    if (text.empty() || !typeText) return;
    // Held until the function returns, because the event reads lastStep and currentStateName
    // directly from the shared state. Nothing called below may take StateLock again.
    std::lock_guard<std::mutex> guard(StateLock());
    const EventHeader header = EventHeaderStorage();
    {
        Logger logger;
        logger.AddSinkType("BI")
            .SetType("BootstrapperError")
            .SetStringField({"step", State().lastStep})
            .SetStringField({"error_type", typeText})
            .SetStringField({"error_message", text})
            .SetStringField({"context", additionalInfo})
            .SetIntField({"bootstrapper_version", kSetupBuildNumber})
            .SetStringField({"bootstrapper_state", State().currentStateName});
        Finish(logger, header);
    }
    // The other two error types go to BI alone.
    if (type == ERROR_IMPRESSION) {
        Logger logger;
        logger.AddSinkType("GA")
            .SetType("event")
            .SetStringField({"category", "App_Error"})
            .SetStringField({"action", "error-impression"})
            .SetStringField({"label", text});
        Finish(logger, header);
    }
}

// Sends the page exactly as given, so the caller supplies the slashes.
void SendPageView(const std::string& page) {
    EventHeader header;
    {
        std::lock_guard<std::mutex> guard(StateLock());
        header = EventHeaderStorage();
    }
    SendPageViewWith(page, header);
}

// The services survive the reset, since they are set up separately from the session. The header is
// cleared with its client id, so SetClientId has to be called again before the next session.
void ResetSessionState() {
    std::lock_guard<std::mutex> guard(StateLock());
    const SessionServices services = State().services;
    State() = SessionState();
    State().services = services;
    EventHeaderStorage() = EventHeader();
}

}  // namespace Bootstrapper::Analytics
