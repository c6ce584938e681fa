/*
 * Checks the service calls through the public API, each time against a scratch world built from a
 * few configuration lines. The first test runs the size-then-fetch query over several settings and
 * watches for leaked handles. The second goes through the refusals met without administrator
 * rights, then enables and starts a disabled service as an administrator.
 */
#include <gtest/gtest.h>

#include <vector>

#include <windows.h>

#include "platform/core/handles.h"
#include "platform/core/test_world.h"

namespace {

// Start type of "seclogon" as the setup asks for it: size first, then the configuration.
DWORD QueryStartType(LPCWSTR name, DWORD* error) {
    *error = 0;
    // GENERIC_READ is not among the administrator rights and expands to include connecting, so
    // this works without elevation.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    // 0xFFFF lies outside the start types 0 to 4, so a failure can't be mistaken for a result.
    if (!manager) return *error = GetLastError(), 0xFFFF;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
    DWORD result = 0xFFFF;
    if (!service) {
        *error = GetLastError();
    } else {
        DWORD needed = 0;
        EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
        // One byte too few must still be refused. The call writes the full size back to needed, so
        // the next call can use it.
        EXPECT_FALSE(QueryServiceConfigW(service, config, needed - 1, &needed));
        if (QueryServiceConfigW(service, config, needed, &needed)) {
            result = config->dwStartType;
            EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
            // The display name is placed last; its pointer must lie beyond the structure and not
            // inside it.
            EXPECT_GE(reinterpret_cast<BYTE*>(config->lpDisplayName), buffer.data() + sizeof(QUERY_SERVICE_CONFIGW));
        }
        EXPECT_TRUE(CloseServiceHandle(service));
    }
    EXPECT_TRUE(CloseServiceHandle(manager));
    return result;
}

TEST(ServiceControl, SecondaryLogonStartTypeIsASetting) {
    const struct {
        const char* conf;
        LPCWSTR name;
        DWORD startType;
        DWORD error;
    } cases[] = {
        {"", u"seclogon", SERVICE_DEMAND_START, 0},
        {"service.seclogon.start_type = disabled\n", u"SecLogon", SERVICE_DISABLED, 0},
        {"service.seclogon.start_type = auto\n", u"seclogon", SERVICE_AUTO_START, 0},
        {"service.seclogon.start_type = 4\n", u"seclogon", SERVICE_DISABLED, 0},
        {"", u"wuauserv", 0xFFFF, ERROR_SERVICE_DOES_NOT_EXIST},
        {"service.wuauserv.state = running\n", u"wuauserv", SERVICE_DEMAND_START, 0},
    };
    for (const auto& c : cases) {
        platform::test::ScratchWorld world(c.conf);
        // Taken before the query and compared after it, so a handle left open on either the
        // success or the failure path shows up.
        const size_t handles = platform::HandleCount();
        DWORD error = 0;
        EXPECT_EQ(QueryStartType(c.name, &error), c.startType) << c.conf;
        EXPECT_EQ(error, c.error) << c.conf;
        EXPECT_EQ(platform::HandleCount(), handles);
    }
}

TEST(ServiceControl, ChangingAndStartingNeedsAnElevatedAdministrator) {
    {
        platform::test::ScratchWorld world("admin = 0\n");
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(OpenServiceW(manager, u"seclogon", SERVICE_CHANGE_CONFIG), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // The all-access mask includes SC_MANAGER_CREATE_SERVICE, which needs an administrator.
        EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
        SC_HANDLE query = OpenServiceW(manager, u"seclogon", SERVICE_QUERY_CONFIG);
        ASSERT_NE(query, nullptr);
        SERVICE_STATUS status;
        EXPECT_FALSE(QueryServiceStatus(query, &status));  // not opened for status
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(OpenServiceW(query, u"seclogon", SERVICE_QUERY_CONFIG), nullptr);  // not a manager
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        CloseServiceHandle(query);
        CloseServiceHandle(manager);
        // The handle is already closed, so a second close must fail.
        EXPECT_FALSE(CloseServiceHandle(manager));
    }
    // The first world went out of scope with the block above, so its settings are gone before this
    // one is set up.
    platform::test::ScratchWorld world("admin = 1\nservice.seclogon.start_type = disabled\n");
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, u"seclogon", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    // Having SERVICE_START is not enough while the start type is disabled.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DISABLED));
    // 7 is above SERVICE_DISABLED (4), so the call is refused and the service stays disabled.
    EXPECT_FALSE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, 7, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    // Enabling a service must not start it.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
    DWORD error = 0;
    // This query opens handles of its own, which shows that the change was kept in the world and
    // not in the handle that made it.
    EXPECT_EQ(QueryStartType(u"seclogon", &error), SERVICE_DEMAND_START);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

}  // namespace
