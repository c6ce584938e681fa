// MessageBoxW: no dialog is drawn here. The box is recorded (the driver's trace and a file in the
// prefix), the calling thread keeps pumping its queue as a modal loop does, and the answer comes
// from the test driver or, after `user32.message_box_ms`, from the default button.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/kernel32.h"
#include "platform/user32/test_driver.h"
#include "platform/user32/user32_internal.h"

namespace platform::user32 {

namespace {

// The lock guards every other field. An openAnswer of 0 means "not answered yet" and an openIndex
// of -1 means no box is open; `changed` signals both new boxes and new answers.
struct BoxState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<driver::MessageBoxRecord> records;
    std::deque<int> pendingAnswers;  // answers given before their box opened
    int openIndex = -1;
    int openAnswer = 0;
};

// The state is created on first use and never deleted, so a thread still inside a box while the
// process exits does not meet a destroyed mutex.
BoxState& Boxes() {
    static BoxState* state = new BoxState();
    return *state;
}

int DefaultAnswer(UINT type) {
    // The low four bits choose the button set. MB_YESNO | MB_DEFBUTTON2 is 0x104: the mask leaves
    // 4, the second button is the default, and the answer is IDNO.
    UINT buttons = type & 0x0F;
    int second = (type & MB_DEFBUTTON2) != 0;
    switch (buttons) {
        case MB_OKCANCEL:
            return second ? IDCANCEL : IDOK;
        case MB_ABORTRETRYIGNORE:
            return second ? IDRETRY : IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return second ? IDNO : IDYES;
        case MB_RETRYCANCEL:
            return second ? IDCANCEL : IDRETRY;
        default:
            return IDOK;
    }
}

void AppendTrace(const driver::MessageBoxRecord& r) {
    std::string dir = platform::world::Prefix() + "/user32";
    ::mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen((dir + "/message_boxes.log").c_str(), "a");
    if (!f) return;
    std::fprintf(f, "flags=0x%08X caption=%s text=%s\n", r.flags, r.caption.c_str(), r.text.c_str());
    std::fclose(f);
}

}  // namespace

// Tests done() before each message and calls idle() only when the queue is empty, so idle() has to
// wait briefly or the loop would spin.
void RunModalLoop(const std::function<bool()>& done, const std::function<void()>& idle, HWND owner) {
    while (!done()) {
        // The thread's windows keep getting their messages, timers included.
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // PeekMessageW has already removed the quit request, so without posting it again
                // the outer loop would never end.
                PostQuitMessage(int(msg.wParam));  // the loop that owns the thread sees it too
                return;
            }
            const bool input = (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
                               (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST);
            // The message is already off the queue, so skipping it discards it. Input for other
            // windows is still dispatched.
            if (owner && msg.hwnd == owner && input) continue;  // the owner is disabled meanwhile
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        idle();
    }
}

// An open box takes the first answer only; later ones queue for the boxes that follow. With one
// box open, IDYES then IDNO answers this box with IDYES and the next with IDNO.
bool AnswerOpenMessageBox(int answer) {
    BoxState& s = Boxes();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.openIndex >= 0 && s.openAnswer == 0) {
            s.openAnswer = answer;
        } else {
            s.pendingAnswers.push_back(answer);
        }
    }
    s.changed.notify_all();
    return true;
}

}  // namespace platform::user32

namespace platform::user32::driver {

std::vector<MessageBoxRecord> MessageBoxes() {
    BoxState& s = Boxes();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.records;
}

// Answers queued for later boxes are dropped as well. A box that is open keeps running;
// MessageBoxW checks its index again before it writes to the emptied list.
void ClearMessageBoxes() {
    BoxState& s = Boxes();
    std::lock_guard<std::mutex> guard(s.lock);
    s.records.clear();
    s.pendingAnswers.clear();
    s.openIndex = -1;
}

bool AnswerMessageBox(int answer) { return AnswerOpenMessageBox(answer); }

// Counts all boxes recorded since the last clear, closed ones included, and returns false when the
// time runs out first.
bool WaitForMessageBoxes(size_t count, unsigned timeoutMs) {
    BoxState& s = Boxes();
    std::unique_lock<std::mutex> lock(s.lock);
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.records.size() >= count; });
}

}  // namespace platform::user32::driver

using namespace platform::user32;

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    (void)hWnd;
    BoxState& s = Boxes();
    driver::MessageBoxRecord record;
    record.caption = platform::WideToUtf8(lpCaption ? std::u16string_view(lpCaption) : std::u16string_view(u"Error"));
    record.text = lpText ? platform::WideToUtf8(lpText) : std::string();
    record.flags = uType;
    int index = 0;
    {
        // The box opens and takes a queued answer under one lock, so an answer from another thread
        // is either already queued or finds the box open, and none falls between.
        std::lock_guard<std::mutex> guard(s.lock);
        index = int(s.records.size());
        s.records.push_back(record);
        s.openIndex = index;
        s.openAnswer = 0;
        if (!s.pendingAnswers.empty()) {
            s.openAnswer = s.pendingAnswers.front();
            s.pendingAnswers.pop_front();
        }
    }
    s.changed.notify_all();
    AppendTrace(record);

    // A setting of 0 or less makes the limit the present moment, so the first done() test ends the
    // loop before any message is pumped.
    const uint64_t limit = NowMs() + uint64_t(std::max<long long>(0, platform::world::Number("user32.message_box_ms", 0)));
    int answer = 0;
    RunModalLoop(
        [&] {
            std::lock_guard<std::mutex> guard(s.lock);
            answer = s.openAnswer;
            return answer != 0 || NowMs() >= limit;
        },
        [&] {
            std::unique_lock<std::mutex> lock(s.lock);
            // The wait is short because a message arriving on the thread's queue does not signal
            // this condition; an answer ends it at once.
            s.changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return s.openAnswer != 0; });
        });
    // Reached without an answer when the time is up or when WM_QUIT ended the loop.
    if (!answer) answer = DefaultAnswer(uType);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // ClearMessageBoxes may have emptied the list while the loop ran, so the index is checked
        // before use.
        if (index < int(s.records.size())) s.records[size_t(index)].answer = answer;
        s.openIndex = -1;
        s.openAnswer = 0;
    }
    s.changed.notify_all();
    return answer;
}
