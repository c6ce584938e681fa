/*
 * Lets a run replace the geo-IP host, the telemetry base URL and the agent's waits through
 * environment variables. ApplyRunTimeSettings reads each variable, passes its text to the checker
 * of its kind and applies only what the checker accepts. The telemetry check strips the scheme and
 * hands the rest to the host check, so both settings share one rule for names and ports. An empty
 * variable counts as unset; a refused one leaves the current value in place.
 */
#include "bootstrapper/run_time_settings.h"

#include <cstdlib>

#include "agent/agent_timings.h"
#include "analytics/sink_telemetry.h"
#include "bootstrapper/geo_ip.h"
#include "bootstrapper/main_log.h"
#include "qdl_base/source/base/environment.h"

namespace Bootstrapper {

namespace {

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Only the variable's name is logged; the refused text stays out of the log.
void Ignored(const char* variable) {
    LogMainWarning(std::string("Ignoring the run-time setting ") + variable + ": its value is not of the expected form");
}

}  // namespace

bool IsHostSetting(const std::string& text) {
    const size_t colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text as the name.
    const std::string name = text.substr(0, colon);
    if (name.empty() || name.size() > 253 || name[0] == '.' || name[0] == '-') return false;
    for (char c : name)
        if (!IsNameCharacter(c)) return false;
    if (colon == std::string::npos) return true;
    const std::string port = text.substr(colon + 1);
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow. Leading zeros
    // pass: "00080" is port 80. A second colon lands in the port and fails as a non-digit.
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::optional<std::string> TelemetryBaseUrlSetting(const std::string& text) {
    const std::string scheme = "https://";
    if (text.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string host = text.substr(scheme.size());
    if (!host.empty() && host.back() == '/') host.pop_back();
    if (!IsHostSetting(host)) return std::nullopt;
    return scheme + host;
}

std::optional<double> AgentTimeScaleSetting(const std::string& text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    bool point = false, digit = false;
    // Digits and a single point are all that reach strtod, which would otherwise also take signs,
    // exponents, "inf" and hexadecimal numbers.
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    const double value = std::strtod(text.c_str(), nullptr);
    if (!(value >= kMinAgentTimeScale && value <= 1.0)) return std::nullopt;
    return value;
}

void ApplyRunTimeSettings(Agent::AgentSettings& agentSettings) {
    if (const std::string host = qdl::EnvironmentValue(kGeoIpHostVariable); !host.empty()) {
        if (IsHostSetting(host))
            SetGeoIpHost(host);
        else
            Ignored(kGeoIpHostVariable);
    }
    if (const std::string url = qdl::EnvironmentValue(kTelemetryUrlVariable); !url.empty()) {
        if (const auto base = TelemetryBaseUrlSetting(url))
            qdp::analytics::SetTelemetryBaseUrl(*base);
        else
            Ignored(kTelemetryUrlVariable);
    }
    if (const std::string scale = qdl::EnvironmentValue(kAgentTimeScaleVariable); !scale.empty()) {
        // The factor is applied to the timings the caller's object already holds, not to a fresh
        // default set.
        if (const auto factor = AgentTimeScaleSetting(scale))
            agentSettings.timings = agentSettings.timings.Scaled(*factor);
        else
            Ignored(kAgentTimeScaleVariable);
    }
}

}  // namespace Bootstrapper
