#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Serial.h"
#include "support/RunOnMain.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace korvalinth;
using namespace korvalinth::keychain;
using korvalinth::testing::runOnMain;

namespace {

// Runs against the test environment's unlocked gnome-keyring. Each test uses a
// service name of its own, so runs do not see each other's items.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    // Calls come from a service's strand, as they do in the host.
    template <class F>
    auto onStrand(F f) {
        return runOnMain(rt, [this, f] { return strand.run(f); });
    }

    runtime::Runtime rt{2};
    runtime::SerialExecutor strand{rt.pool()};
    SecretServiceKeychain keychain{rt.main()};
    std::string service = "com.korvalinth.native.test." + std::string(::testing::UnitTest::GetInstance()
                                                                          ->current_test_info()
                                                                          ->name()) + ".auth";
};

TEST_F(SecretServiceKeychainTest, ItemIsWrittenReplacedReadAndRemoved) {
    const std::string first = R"({"accessToken":"a","when":1.25})";
    const std::string second = std::string("binary \0 bytes \xff and more", 26);

    EXPECT_EQ(onStrand([&] { return keychain.read(service, "tokenBundle"); }).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(onStrand([&] { return keychain.write(service, "tokenBundle", first); }), KeychainStatus::success);
    EXPECT_EQ(onStrand([&] { return keychain.write(service, "tokenBundle", second); }), KeychainStatus::success);

    auto read = onStrand([&] { return keychain.read(service, "tokenBundle"); });
    EXPECT_EQ(read.status, KeychainStatus::success);
    EXPECT_EQ(read.data, second);
    EXPECT_EQ(onStrand([&] { return keychain.read(service, "otherAccount"); }).status, KeychainStatus::itemNotFound);

    // The desktop's own tool sees exactly one item.
    QProcess lookup;
    lookup.start("secret-tool", {"search", "--all", "server", QString::fromStdString(service)});
    ASSERT_TRUE(lookup.waitForFinished(5000));
    auto items = "\n" + QString::fromUtf8(lookup.readAllStandardOutput());
    EXPECT_EQ(items.count("\n[/"), 1) << items.toStdString();

    EXPECT_EQ(onStrand([&] { return keychain.remove(service, "tokenBundle"); }), KeychainStatus::success);
    EXPECT_EQ(onStrand([&] { return keychain.read(service, "tokenBundle"); }).status, KeychainStatus::itemNotFound);
    EXPECT_NE(onStrand([&] { return keychain.remove(service, "tokenBundle"); }), KeychainStatus::unavailable);
}

}  // namespace

namespace {

// Registered a second time with the session bus pointed at nothing: a desktop
// without a Secret Service reports the keychain unavailable, and nothing is
// written anywhere else.
TEST_F(SecretServiceKeychainTest, WithoutASecretServiceEveryOperationIsUnavailable) {
    if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS") != "unix:path=/nonexistent/bus")
        GTEST_SKIP() << "runs as keychain_unavailable_tests";
    EXPECT_EQ(onStrand([&] { return keychain.write(service, "tokenBundle", "secret"); }),
              KeychainStatus::unavailable);
    EXPECT_EQ(onStrand([&] { return keychain.read(service, "tokenBundle"); }).status, KeychainStatus::unavailable);
    EXPECT_EQ(onStrand([&] { return keychain.remove(service, "tokenBundle"); }), KeychainStatus::unavailable);
}

}  // namespace
