/*
 * Checks the accepted forms of the three settings, then their effect on the process. The first
 * test sends each text of one table through all three checkers, so a text meant for one also shows
 * what the other two make of it. The second sets real environment variables, applies them and
 * reads the results back, first with good values and then with bad ones. The geo-IP host and
 * telemetry URL are process-wide, so that test saves them at the start and restores them at the
 * end.
 */
#include "bootstrapper/run_time_settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "agent/agent_timings.h"
#include "analytics/sink_telemetry.h"
#include "bootstrapper/geo_ip.h"
#include "bootstrapper/log_capture_for_tests.h"

namespace Bootstrapper {
namespace {

TEST(RunTimeSettings, ValuesOfTheirFormAreTakenOthersAreNot) {
    // Plain numbers such as "0.01" are expected to pass as hosts too, since digits and points are
    // valid name characters.
    const struct {
        const char* text;
        bool host;
        const char* telemetry;  // the base URL taken, null when refused
        double scale;           // 0: refused
    } cases[] = {
        {"geoip.example", true, nullptr, 0},
        {"127.0.0.1:8080", true, nullptr, 0},
        {"https://127.0.0.1:8443", false, "https://127.0.0.1:8443", 0},
        {"https://telemetry.example/", false, "https://telemetry.example", 0},
        {"http://telemetry.example", false, nullptr, 0},
        {"https://t.example/data", false, nullptr, 0},
        {"https://user@t.example", false, nullptr, 0},
        {"host:0", false, nullptr, 0},
        {"host:65536", false, nullptr, 0},
        {"host:", false, nullptr, 0},
        {"-host", false, nullptr, 0},
        {"a/b", false, nullptr, 0},
        {"a b", false, nullptr, 0},
        {"host\n", false, nullptr, 0},
        {"", false, nullptr, 0},
        {"0.01", true, nullptr, 0.01},
        {"1", true, nullptr, 1.0},
        {"0.001", true, nullptr, 0.001},
        {"0.0001", true, nullptr, 0},
        {"2", true, nullptr, 0},
        {"1e-2", true, nullptr, 0},
        {"-0.5", false, nullptr, 0},
        {".", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHostSetting(c.text), c.host) << c.text;
        const auto url = TelemetryBaseUrlSetting(c.text);
        EXPECT_EQ(url.has_value(), c.telemetry != nullptr) << c.text;
        // A wrong presence is already reported above; this guard keeps an empty optional from
        // being dereferenced and a null from being compared with a string.
        if (url && c.telemetry) {
            EXPECT_EQ(*url, c.telemetry);
        }
        const auto scale = AgentTimeScaleSetting(c.text);
        // Zero can mean "refused" because the smallest accepted factor is 0.001.
        EXPECT_EQ(scale.has_value(), c.scale != 0) << c.text;
        if (scale) {
            EXPECT_DOUBLE_EQ(*scale, c.scale);
        }
    }
}

TEST(RunTimeSettings, TheEnvironmentReplacesTheBuiltInValues) {
    // Read before anything is applied, as these are the values to put back.
    const std::string host = GetGeoIpHost();
    const std::string telemetry = qdp::analytics::TelemetryBaseUrl();
    test_support::LogCapture log;

    SetEnvironmentVariableA(kGeoIpHostVariable, "127.0.0.9:8081");
    SetEnvironmentVariableA(kTelemetryUrlVariable, "https://127.0.0.9:8443");
    SetEnvironmentVariableA(kAgentTimeScaleVariable, "0.01");
    Agent::AgentSettings settings;
    ApplyRunTimeSettings(settings);
    EXPECT_EQ(GetGeoIpHost(), "127.0.0.9:8081");
    EXPECT_EQ(qdp::analytics::TelemetryBaseUrl(), "https://127.0.0.9:8443");
    // 30 s is 30000 ms, and times 0.01 that makes 300.
    EXPECT_EQ(settings.timings.firstHandshakeMs, 300u);
    EXPECT_EQ(settings.timings.retryWindowMs, 300u);
    // Has to come before the second round, whose warnings go to the same capture.
    EXPECT_EQ(log.Text().find("Ignoring the run-time setting"), std::string::npos) << log.Text();

    // Values of another form change nothing and are named in a warning.
    SetEnvironmentVariableA(kGeoIpHostVariable, "evil.example/path?x=");
    SetEnvironmentVariableA(kTelemetryUrlVariable, "http://127.0.0.9:8080");
    // Made of valid characters, but below the lower limit of 0.001.
    SetEnvironmentVariableA(kAgentTimeScaleVariable, "0");
    // A fresh object, because the first one already holds scaled timings.
    Agent::AgentSettings untouched;
    ApplyRunTimeSettings(untouched);
    // The first round's values stand: a refused setting does not bring back the built-in one.
    EXPECT_EQ(GetGeoIpHost(), "127.0.0.9:8081");
    EXPECT_EQ(qdp::analytics::TelemetryBaseUrl(), "https://127.0.0.9:8443");
    EXPECT_EQ(untouched.timings.firstHandshakeMs, Agent::AgentTimings().firstHandshakeMs);
    for (const char* variable : {kGeoIpHostVariable, kTelemetryUrlVariable, kAgentTimeScaleVariable})
        EXPECT_NE(log.Text().find(std::string("Ignoring the run-time setting ") + variable), std::string::npos) << variable;

    // A null value deletes the variable, so later tests in this process do not inherit it. EXPECT
    // checks carry on after a failure, so a failed one above does not skip this clean-up.
    for (const char* variable : {kGeoIpHostVariable, kTelemetryUrlVariable, kAgentTimeScaleVariable})
        SetEnvironmentVariableA(variable, nullptr);
    SetGeoIpHost(host);
    qdp::analytics::SetTelemetryBaseUrl(telemetry);
}

}  // namespace
}  // namespace Bootstrapper
