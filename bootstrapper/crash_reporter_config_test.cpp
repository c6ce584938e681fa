#include "bootstrapper/crash_reporter_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/code_signature.h"
#include "foundation/crash_reporter.h"
#include "platform/core/faults.h"
#include "platform/crypt32/code_signing.h"
#include "testing/fresh_process.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// A reporter program the crash reporter accepts: a copy of the version stand-in signed by the
// expected publisher under a CA the world trusts.
void MakeSignedReporter(const thalgrim::testing::ScopedWorld& world, const std::string& target) {
    const std::string keys = world.Prefix() + "/keys";
    fs::create_directories(keys);
    fs::create_directories(world.Prefix() + "/trust");
    std::string error;
    platform::signing::Identity ca;
    ca.commonName = "Test CA";
    ca.certificateAuthority = true;
    ASSERT_TRUE(platform::signing::MakeCertificate(ca, "", "", keys + "/ca.pem", keys + "/ca.key", error)) << error;
    fs::copy_file(keys + "/ca.pem", world.Prefix() + "/trust/anchors.pem", fs::copy_options::overwrite_existing);
    platform::signing::Identity signer;
    signer.commonName = "Signer";
    signer.organization = Velmora::Process::kExpectedPublisher;
    ASSERT_TRUE(platform::signing::MakeCertificate(signer, keys + "/ca.pem", keys + "/ca.key", keys + "/s.pem", keys + "/s.key", error))
        << error;
    fs::copy_file(THALGRIM_VERSION_STAND_IN, target);
    ASSERT_TRUE(platform::signing::SignFile(target, keys + "/s.pem", keys + "/s.key", "", error)) << error;
}

// One process, so one arming: the calls follow each other as in a run of the setup, in a fresh
// process of their own.
TEST(CrashReporterConfig, ArmsOnceThenFollowsTheReporterProgram) {
    thalgrim::testing::InFreshProcess([&] {
        thalgrim::testing::ScopedWorld world;
        const std::string agent = world.NativePath(u"C:\\Agent");
        fs::create_directories(agent);

        // The executable's version cannot be read: nothing happens, now or later.
        platform::faults::Arm("GetFileVersionInfoSizeW", 0, ERROR_RESOURCE_TYPE_NOT_FOUND);
        ConfigureCrashReporter("C:\\Agent", 2916);
        ConfigureCrashReporter("C:\\Agent", 2916);
        EXPECT_FALSE(IsCrashReporterConfigured());
        EXPECT_STREQ(Velmora::Debug::GetReporterSettings().buildText, "");
        platform::faults::Clear();

        // No reporter program beside the agent nor above it: armed, with an empty program.
        ConfigureCrashReporter("C:\\Agent", 2916);
        ASSERT_TRUE(IsCrashReporterConfigured());
        const Velmora::Debug::ReporterSettings& armed = Velmora::Debug::GetReporterSettings();
        EXPECT_EQ(armed.number, kCrashReportNumber);
        EXPECT_EQ(armed.buildNumber, 2916);
        EXPECT_EQ(armed.projectId, 127);
        EXPECT_STREQ(armed.buildText, "Bootstrapper 1.15.0.2916");
        EXPECT_STREQ(armed.priority, "None");
        EXPECT_STREQ(armed.platform, "All PC");
        EXPECT_STREQ(armed.module, "Bootstrapper");
        EXPECT_STREQ(armed.application, "Bootstrapper");
        EXPECT_STREQ(armed.reporterProgram, "");

        // The agent update brought the program: only its path changes (the build number given now
        // is not taken, so the handler was not installed again).
        MakeSignedReporter(world, agent + "/VelmoraError.exe");
        ConfigureCrashReporter("C:\\Agent", 9999);
        EXPECT_EQ(armed.buildNumber, 2916);
        EXPECT_NE(std::string(armed.reporterProgram).find("VelmoraError.exe"), std::string::npos) << armed.reporterProgram;

        // A program in the folder above that is not signed is never kept; one that vanished is forgotten.
        fs::remove(agent + "/VelmoraError.exe");
        fs::copy_file(THALGRIM_VERSION_STAND_IN, world.NativePath(u"C:\\VelmoraError.exe"));
        ConfigureCrashReporter("C:\\Agent", 2916);
        EXPECT_STREQ(armed.reporterProgram, "");
    });
}

}  // namespace
}  // namespace Bootstrapper
