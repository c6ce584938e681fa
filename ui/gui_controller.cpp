/*
 * Runs the user interface as a state machine that is advanced by repeated calls to Tick, while a
 * worker does its job on another thread. The worker's side hands over state requests, progress and
 * its end through atomics, longer actions through the closure queue, and error texts under the
 * critical section. Each tick applies a requested state, weighs quit, error and worker's end, runs
 * the queued closures and then draws. Leaving takes several ticks, since the controller quits only
 * once the worker's thread has ended. Product-specific answers come from a replaceable services
 * object, with plain defaults here.
 */
#include "ui/gui_controller.h"

#include <cstdio>
#include <utility>

#include "foundation/browser.h"
#include "foundation/time.h"
#include "log/log.h"
#include "ui/strings.h"
#include "ui/text_render.h"
#include "ui/utf16.h"

namespace Bootstrapper {
namespace {


ControllerServices g_defaultServices;
// Null stands for the defaults. The object is not owned: whoever sets it keeps it alive until
// another one, or null, has been set and no caller still uses the old reference.
std::atomic<ControllerServices*> g_services{nullptr};

// Indexed by the state's value, so the order has to follow the enumeration. UiStateName takes
// UISTATE_SHUTDOWN as the last entry.
constexpr const char* kUiStateNames[] = {
    "UISTATE_RUNNING_INVISIBLE",
    "Unknown",  // the language state has never had a name of its own in the log
    "UISTATE_RUNNING_BOOTSTRAP",
    "UISTATE_RUNNING_INTERSTITIAL",
    "UISTATE_RUNNING_INSTALL_INIT",
    "UISTATE_RUNNING_INSTALL_PROGRESS",
    "UISTATE_RUNNING_ERROR",
    "UISTATE_SHUTDOWN",
};

// The host of the maker's redirect service when the application has not named one.
constexpr const char* kDefaultRedirectHost = "support.velmora.example";

}  // namespace

// Only the low 32 bits are kept, so the count wraps after about 49 days. Unsigned subtraction
// still gives the right interval across the wrap: 5 minus 0xFFFFFFFB is 10.
uint32_t ControllerMilliseconds() { return static_cast<uint32_t>(Velmora::Time::GetMilliseconds()); }

const char* UiStateName(int32_t state) {
    if (state < 0 || state > UISTATE_SHUTDOWN) return "Unknown";
    return kUiStateNames[state];
}

// ---- services ----------------------------------------------------------------------------------

bool ControllerServices::MapResource(std::string&) const { return false; }
bool ControllerServices::IsCindralTool() const { return false; }
bool ControllerServices::HasGameMap() const { return false; }
bool ControllerServices::HasInterstitial() const { return false; }
uint64_t ControllerServices::AvailableDiskSpace(const std::string&) const { return 0; }
std::string ControllerServices::RedirectHost() const { return kDefaultRedirectHost; }

// The host comes from the virtual RedirectHost, so overriding that alone changes these links too.
// Both arguments go in as given and have to be fit for a path already.
std::string ControllerServices::FormatErrorLink(const std::string& locale, const std::string& errorCode) const {
    return "http://" + RedirectHost() + "/App/" + locale + "/setup/error/" + errorCode;
}

void ControllerServices::WriteMakerRegistryValue(const std::string& subkey, const std::string& name,
                                                 const std::string& value) {
    const std::u16string path = u"Software\\Velmora Entertainment\\" + ui::Utf8ToUtf16(subkey);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(path.c_str()), 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Could not open registry key " << subkey;
        return;
    }
    const std::u16string wideName = ui::Utf8ToUtf16(name);
    const std::u16string wideValue = ui::Utf8ToUtf16(value);
    // The size is in bytes and includes the terminator: "abc" is stored as 8 bytes.
    RegSetValueExW(key, reinterpret_cast<LPCWSTR>(wideName.c_str()), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(wideValue.c_str()),
                   static_cast<DWORD>((wideValue.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

bool ControllerServices::OpenInBrowser(const std::string& url) { return Velmora::URL::OpenInBrowser(url.c_str()); }
void ControllerServices::SendPageView(const std::string&) {}
void ControllerServices::SendInstallReport(const std::string&, const std::string&, int32_t, int32_t) {}
void ControllerServices::ReportError(int32_t, const std::string& errorCode, const std::string& additional) {
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Reporting error string: " << errorCode
                                                << " additionalInfo: " << additional;
}
void ControllerServices::EndSession() {}

void ControllerServices::DescribeError(int32_t code, const std::string& detail, std::string& codeText,
                                       std::string& message) const {
    char text[32];
    // The code is printed as unsigned hexadecimal, so 2000 gives "VMRQDNBTS000007D0" and -1 ends
    // in "FFFFFFFF". That is 17 characters for any code, well within the buffer.
    snprintf(text, sizeof text, "VMRQDNBTS%08X", static_cast<unsigned>(code));
    codeText = text;
    message = Strings::Localize("Error_Generic");
    static const std::string kPlaceholder = "{message}";
    const size_t at = message.find(kPlaceholder);
    // Only the first placeholder is replaced. A text without one stays as it is, and the detail
    // does not appear in it.
    if (at != std::string::npos) message.replace(at, kPlaceholder.size(), detail);
}

ControllerServices& GetControllerServices() {
    ControllerServices* services = g_services.load(std::memory_order_acquire);
    return services ? *services : g_defaultServices;
}

void SetControllerServices(ControllerServices* services) { g_services.store(services, std::memory_order_release); }

std::string EncodePathSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works on the bytes of the UTF-8 text, so "ä" becomes "%C3%A4" and "/" becomes "%2F". The
    // unsigned type matters: a negative value would index outside kHex.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// ---- construction ------------------------------------------------------------------------------

GuiController::GuiController(const WorkerFactory& makeWorker) {
    // The lock and the start time come before the worker, because the factory is handed this
    // controller and may already call into it.
    InitializeCriticalSection(&lock);
    startTime = ControllerMilliseconds();
    if (makeWorker) worker = makeWorker(*this);
    // These hooks are not reset when the controller goes. ResolveText is static, so they do not
    // depend on its lifetime.
    ui::TextTranslator = &GuiController::ResolveText;
    ui::AssetTranslator = &GuiController::ResolveText;
    ui::RefreshFontFace();
    splashDelay = (worker && !worker->IsSetupMode()) ? kLauncherSplashDelayMs : 0;
}

GuiController::~GuiController() {
    // Screens first: their callbacks point at this controller.
    activeScreen = nullptr;
    screens.clear();
    // The worker goes before the lock, since its thread may still take the lock through SetError.
    worker.reset();
    DeleteCriticalSection(&lock);
}

ProgressZone GuiController::GetProgressZone() {
    return static_cast<ProgressZone>(progressZone.load(std::memory_order_relaxed));
}

// ---- text resolution ---------------------------------------------------------------------------

std::string GuiController::ResolveText(const std::string& text) { return ResolveAt(text, 0); }

std::string GuiController::ResolveAt(const std::string& text, int depth) {
    // Only text wholly in braces is a key; anything else, "{}" included, is returned unchanged.
    if (text.size() <= 2 || text.front() != '{' || text.back() != '}') return text;
    // Ends mappings that lead back to themselves, such as "Loop" giving "{Loop}". The text then
    // comes back with its braces on.
    if (depth >= kMaxResolveDepth) return text;
    std::string key = text.substr(1, text.size() - 2);
    // A mapping may name another key: "Install_Header" can become "{Install_Header_Tgm}", which
    // the next round looks up. A mapping to text without braces is final.
    if (GetControllerServices().MapResource(key)) return ResolveAt(key, depth + 1);
    return Strings::Localize(key);
}

// ---- the tick ----------------------------------------------------------------------------------

bool GuiController::ErrorPresent() {
    EnterCriticalSection(&lock);
    // The code text alone decides; a message with an empty code does not count as an error.
    const bool present = !errorCodeText.empty();
    LeaveCriticalSection(&lock);
    return present;
}

void GuiController::Tick() {
    // Shutting down is final: a state the worker asks for meanwhile (it may still be reaching its
    // language or bootstrap state) never brings a screen back.
    const int32_t requested = requestedUiState.load(std::memory_order_acquire);
    if (requested != uiState && uiState != UISTATE_SHUTDOWN) SetUiState(requested);

    const uint32_t now = ControllerMilliseconds();
    const bool quit = quitRequested.load(std::memory_order_acquire);
    // The worker posts its last error as a closure and then reports done: while closures it
    // posted before its end are still queued, "done" waits one tick so that the error they carry
    // wins over the shutdown.
    const bool done = workerDone.load(std::memory_order_acquire) && closureQueue.Empty();
    // Sees the state just applied above, so a new state can be left again in the same tick. Where
    // both are looked at, an error is tested before the worker's end, so a failed run shows its
    // error instead of closing.
    switch (uiState) {
    case UISTATE_RUNNING_INVISIBLE:
        if (ErrorPresent())
            SetUiState(UISTATE_RUNNING_ERROR);
        else if (done)
            SetUiState(UISTATE_SHUTDOWN);
        else if (!stayInvisible.load(std::memory_order_relaxed) && now - startTime >= splashDelay)
            SetUiState(UISTATE_RUNNING_BOOTSTRAP);
        break;
    case UISTATE_RUNNING_BOOTSTRAP:
        // After a quit request this screen stays up for the hold time, unless an error or the
        // worker's end moves it on earlier.
        if (quit && now - quitTime >= kBootstrapQuitHoldMs)
            SetUiState(UISTATE_SHUTDOWN);
        else if (ErrorPresent())
            SetUiState(UISTATE_RUNNING_ERROR);
        else if (done)
            SetUiState(UISTATE_SHUTDOWN);
        break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
        if (quit)
            SetUiState(UISTATE_SHUTDOWN);
        else if (ErrorPresent())
            SetUiState(UISTATE_RUNNING_ERROR);
        else if (done)
            SetUiState(UISTATE_SHUTDOWN);
        break;
    case UISTATE_RUNNING_ERROR:
        // The worker's end is not looked at here, so the error stays readable until the user
        // quits.
        if (quit) SetUiState(UISTATE_SHUTDOWN);
        break;
    case UISTATE_SHUTDOWN:
        ShutdownStep();
        break;
    default:
        if (quit)
            SetUiState(UISTATE_SHUTDOWN);
        else if (ErrorPresent())
            SetUiState(UISTATE_RUNNING_ERROR);
        break;
    }

    // A local batch: a closure may open a modal loop whose nested ticks drain the queue again.
    std::deque<std::function<void()>> batch;
    closureQueue.Swap(batch);
    // Counted before and after: a closure's modal loop ticks and looks at the screen meanwhile.
    if (!batch.empty()) ++lookChanges;
    // A closure posted while this loop runs lands in the emptied queue and waits for a nested or
    // the next tick, so none runs twice.
    for (auto& closure : batch) closure();
    if (!batch.empty()) ++lookChanges;
    batch.clear();

    UpdateStatusText();
    if (!StandsStill()) ++lookChanges;

    // When another thread holds the lock, this tick skips drawing instead of waiting, and a later
    // one catches up. While it is held here, SetError cannot change the texts being drawn.
    if (!TryEnterCriticalSection(&lock)) return;
    // Goes by the screen, not the state: shutdown shows no screen of its own, so a bootstrap
    // screen left up is still updated.
    if (activeScreen && activeScreenName == "bootstrap")
        UpdateBootstrapScreen();
    else if (uiState == UISTATE_RUNNING_ERROR)
        ShowErrorScreen();
    else if (uiState == UISTATE_RUNNING_INSTALL_PROGRESS)
        UpdateInstallScreen();
    Repaint();
    LeaveCriticalSection(&lock);
}

void GuiController::SetUiState(int32_t state) {
    if (state == uiState) return;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_INFO) << "UI State changed to: " << UiStateName(state);
    // The request becomes this state only where it still is the state being left: a screen
    // another thread has asked for meanwhile stays for the next tick instead of being lost.
    int32_t expected = uiState;
    // Without this, a change that Tick makes itself would be undone: after bootstrap gives way to
    // error, the old request for bootstrap would differ from uiState and bring that screen back.
    requestedUiState.compare_exchange_strong(expected, state, std::memory_order_acq_rel);
    // Set before any screen or box opens, so that a tick nested in the modal box finds the error
    // state already entered and does not open a second box.
    uiState = state;
    ++lookChanges;
    switch (state) {
    case UISTATE_RUNNING_LANGUAGE:
        ShowScreen("language");
        break;
    case UISTATE_RUNNING_BOOTSTRAP:
        ShowScreen("bootstrap");
        break;
    case UISTATE_RUNNING_INTERSTITIAL:
        ShowScreen("interstitial");
        break;
    case UISTATE_RUNNING_INSTALL_INIT:
        ShowScreen("splash");
        break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
        progressZone.store(ZONE_VERSIONCHECK, std::memory_order_relaxed);
        progress.store(0.0f, std::memory_order_relaxed);
        ShowScreen("install");
        break;
    case UISTATE_RUNNING_ERROR: {
        ShowScreen("error");
        // Read under the lock, act without it: the box is modal and the worker may hand over
        // another error meanwhile.
        EnterCriticalSection(&lock);
        const bool box = messageBoxOnError;
        LeaveCriticalSection(&lock);
        if (box) {
            ShowMessageBox();
            RequestQuit();
        }
        break;
    }
    default:
        break;
    }
    ReportUiState();
}

void GuiController::HandleQuitRequest() {
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_DEBUG) << "The user has asked bootstrapper to quit";
    // Stored before the flag, whose release pairs with the acquire in Tick: whoever sees the flag
    // also sees this time.
    quitTime = ControllerMilliseconds();
    quitRequested.exchange(true, std::memory_order_acq_rel);
    if (worker) worker->CancelUpdates();
}

// Called on each tick in the shutdown state until the thread has ended, so waiting for it does not
// block the interface. Quit can be reached more than once if ticks go on after it.
void GuiController::ShutdownStep() {
    if (worker) worker->SetNextState(kWorkerStateExiting);
    if (!worker || !worker->IsThreadRunning()) {
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_DEBUG) << "Bootstrapper is now ready to shutdown";
        Quit();
    }
}

void GuiController::SetError(const std::string& code, const std::string& message, bool messageBox) {
    // The three values change together under the lock, and a later error replaces an earlier one.
    // The box flag is read only on entering the error state, so an error arriving after that
    // changes the texts but opens no box.
    EnterCriticalSection(&lock);
    errorCodeText = code;
    errorMessage = message;
    messageBoxOnError = messageBox;
    LeaveCriticalSection(&lock);
}

// ---- progress and status -----------------------------------------------------------------------

void GuiController::SetProgress(int32_t zone, float fraction) {
    // The exchange returns the previous zone, so repeated reports within one zone log nothing.
    if (progressZone.exchange(zone, std::memory_order_relaxed) != zone)
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_INFO) << "Progress zone changed to: " << ZoneName(zone);
    progress.store(OverallProgress(zone, fraction), std::memory_order_relaxed);
}

void GuiController::UpdateStatusText() {
    // A pending quit hides the waiting text, and that in turn hides the zone's own text.
    if (quitRequested.load(std::memory_order_relaxed)) {
        statusText = Strings::Localize("Close_Waiting");
        return;
    }
    if (updateWaiting.load(std::memory_order_relaxed)) {
        statusText = Strings::Localize("Updating_Wait");
        return;
    }
    const char* key = ZoneStatusKey(progressZone.load(std::memory_order_relaxed));
    // A null key keeps the text of the last tick, whereas an empty key clears it.
    if (!key) return;
    statusText = *key ? Strings::Localize(key) : std::string();
}

}  // namespace Bootstrapper
