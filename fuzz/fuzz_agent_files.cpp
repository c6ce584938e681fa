// Two small files steer the agent lookup: the developer override beside the setup
// ("<setup>.DEBUG", "agentdir=" or "qdradir=" lines) and the agent's port file ("Agent.dat").
// Anyone who can write beside the setup or the agent writes them. Whatever their bytes, the
// lookup names an existing "Agent.exe" that fits the caller's buffer or nothing, and the port is
// the leading number of the port file, the default when it has none.
//
// Input: the override text, a 0 byte, the port file's text.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/async_status_check.h"
#include "agent/update_agent.h"
#include "fuzz/fuzz_world.h"
#include "platform/core/world.h"

namespace {

const char kSetup[] = "C:\\fz\\Thalgrim-Setup.exe";

std::string Native(const std::string& relative) { return platform::world::Prefix() + "/drives/c/fz/" + relative; }

void Prepare() {
    static const bool ready = [] {
        fuzz::EnterScratchWorld();
        for (const char* folder : {"", "agent", "qdr", "qdr/Agent"}) ::mkdir(Native(folder).c_str(), 0755);
        std::ofstream(Native("Thalgrim-Setup.exe")) << "setup";
        std::ofstream(Native("agent/Agent.exe")) << "agent";
        std::ofstream(Native("qdr/Agent/Agent.exe")) << "agent";
        return true;
    }();
    (void)ready;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
}

bool EndsWithAgent(const std::string& path) {
    const std::string name = Agent::kAgentExecutableName;
    return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
           (path[path.size() - name.size() - 1] == '/' || path[path.size() - name.size() - 1] == '\\');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Prepare();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string overrideText = input.substr(0, cut);
    const std::string portText = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    // The parsers by themselves.
    for (const char* key : {Agent::kOverrideAgentDirKey, Agent::kOverridePlatformDirKey}) {
        for (size_t room : {size_t{0}, size_t{1}, size_t{16}, size_t{260}}) {
            std::string value = "unchanged";
            if (Agent::FindSettingValue(overrideText, key, value, room)) {
                if (value.size() + 1 > room || value.find_first_of("\r\n") != std::string::npos) std::abort();
            } else if (value != "unchanged") {
                std::abort();
            }
        }
    }
    const long expected = std::strtol(portText.c_str(), nullptr, 10);
    const int32_t port = Agent::ParsePortText(portText);
    if (expected >= INT32_MIN && expected <= INT32_MAX && port != expected) std::abort();

    // The lookup through the files.
    Write(Native("Thalgrim-Setup.DEBUG"), input.substr(0, cut == std::string::npos ? input.size() : cut + 1));
    Write(Native("agent/Agent.dat"), portText);
    Write(Native("qdr/Agent/Agent.dat"), portText);
    Agent::AsyncStatusCheck check(kSetup, "enUS", "session", Agent::SERVERKIND_DEFAULT);
    Agent::AsyncStatusCheck::Impl& state = check.State();
    for (size_t room : {size_t{20}, size_t{260}, size_t{520}}) {
        std::string found;
        if (state.ReadDebugOverride(found, room)) {
            if (found.size() + 1 > room || !EndsWithAgent(found)) std::abort();
        }
        found.clear();
        if (state.FindAgentExecutable(found, room) && (found.size() + 1 > room || !EndsWithAgent(found))) std::abort();
    }
    (void)state.GetAgentPort();
    return 0;
}
