// Settings a run may be given through its environment, beside the ones built in. They point the
// run at other services (a test's or a demo's local peers) or shorten the agent client's waits;
// unset, the built-in values stand.
//
//   THALGRIM_GEOIP_HOST        host of the geo-IP service, "name" or "name:port"
//   THALGRIM_TELEMETRY_URL     base URL of the telemetry service, "https://name[:port]" (no path;
//                              TLS and its verification stay on)
//   THALGRIM_AGENT_TIME_SCALE  factor for every wait of the agent client (the 30 s handshake and
//                              retry windows among them), from 0.001 to 1
//
// A value that is not of its form is ignored with a warning line naming the setting.
#pragma once

#include <optional>
#include <string>

namespace Agent {
struct AgentSettings;
}

namespace Bootstrapper {

constexpr const char* kGeoIpHostVariable = "THALGRIM_GEOIP_HOST";
constexpr const char* kTelemetryUrlVariable = "THALGRIM_TELEMETRY_URL";
constexpr const char* kAgentTimeScaleVariable = "THALGRIM_AGENT_TIME_SCALE";
constexpr double kMinAgentTimeScale = 0.001;

// "name" or "name:port": letters, digits, '.' and '-' (not at the start), and a port 1-65535.
bool IsHostSetting(const std::string& text);
// "https://" and a host setting, optionally followed by one '/' (dropped).
std::optional<std::string> TelemetryBaseUrlSetting(const std::string& text);
// A decimal number from kMinAgentTimeScale to 1.
std::optional<double> AgentTimeScaleSetting(const std::string& text);

// Reads the three variables and applies those that are set: the geo-IP host and the telemetry
// base URL process-wide, the time scale to `agentSettings`. Call before the first lookup.
void ApplyRunTimeSettings(Agent::AgentSettings& agentSettings);

}  // namespace Bootstrapper
