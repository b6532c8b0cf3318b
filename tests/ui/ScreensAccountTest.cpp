// The sign-in prompt and the account bar.

#include "ScreensTest.h"

namespace korvalinth::ui {
namespace {

using namespace screenstest;

TEST_F(ScreensTest, SignInReconnectsOnlyAfterSuccess) {
    set("authState", "phase", QString("loggedOut"));
    showWindow();
    EXPECT_FALSE(shown("loginErrorText"));
    screenshot("device-signed-out");
    click("signInButton");
    EXPECT_TRUE(callsBecome({"signIn", "reconnect:signed in, upgrade to host token"}));

    // Forgets the first attempt, so the comparisons below see only the calls of the second.
    services_.calls.clear();
    services_.signInFails = true;
    click("signInButton");
    EXPECT_TRUE(callsBecome({"signIn"}));
    // The counter includes the successful first sign-in, hence 2. The failed one must have ended
    // before the missing reconnect means anything.
    ASSERT_TRUE(pumpUntil([&] { return services_.signInsEnded == 2; }, 3s));
    settle();
    EXPECT_EQ(services_.calls, std::vector<std::string>{"signIn"});

    set("authState", "loginError", QString("The console refused the sign-in <i>(400)</i>."));
    EXPECT_TRUE(shown("loginErrorText"));
    // The tags have to come back as they were set, as part of the message.
    EXPECT_EQ(text("loginErrorText"), "The console refused the sign-in <i>(400)</i>.");
    screenshot("device-sign-in-error");
}

TEST_F(ScreensTest, SigningInOffersCancelWhichEndsTheSignInWithoutAReconnect) {
    set("authState", "phase", QString("loggedOut"));
    showWindow();
    EXPECT_FALSE(shown("cancelSignInButton"));
    // Keeps the sign-in pending until it is cancelled, so the cancel button can be seen and
    // pressed in between.
    services_.signInWaitsForCancel = true;
    click("signInButton");
    EXPECT_TRUE(callsBecome({"signIn"}));
    set("authState", "phase", QString("loggingIn"));  // as the sign-in service publishes it
    EXPECT_FALSE(shown("signInButton"));
    ASSERT_TRUE(shown("cancelSignInButton"));
    EXPECT_EQ(text("cancelSignInButton"), "Cancel");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item("cancelSignInButton"));
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Cancel");
    screenshot("device-signing-in");

    click("cancelSignInButton");
    EXPECT_TRUE(callsBecome({"signIn", "cancelSignIn"}));
    set("authState", "phase", QString("loggedOut"));  // as a cancelled sign-in leaves it
    // Waits for the sign-in to end and then settles, as a reconnect would only follow at that
    // point.
    ASSERT_TRUE(pumpUntil([&] { return services_.signInsEnded == 1; }, 3s));
    settle();
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"signIn", "cancelSignIn"}));
    EXPECT_TRUE(shown("signInButton"));
    EXPECT_FALSE(shown("cancelSignInButton"));
    EXPECT_FALSE(shown("loginErrorText"));
}

TEST_F(ScreensTest, AccountBarShowsEmailThenNameThenSignedInAndSignsOut) {
    showWindow();
    // What counts is whether a value is present, not whether it has text: an empty email is shown
    // as an empty line and does not fall back to "Ada", while a null email and a null name lead to
    // "Signed in".
    const struct {
        QVariant user;
        const char* line;
    } cases[] = {
        {QVariantMap{{"email", "ada@example.test"}, {"name", "Ada"}}, "ada@example.test"},
        {QVariantMap{{"name", "Ada Lovelace"}}, "Ada Lovelace"},
        {QVariantMap{{"email", ""}, {"name", "Ada"}}, ""},
        {QVariantMap{{"email", QVariant()}, {"name", QVariant()}}, "Signed in"},
        {QVariant(), "Signed in"},
    };
    for (const auto& c : cases) {
        set("authState", "user", c.user);
        EXPECT_EQ(text("accountLine"), QString::fromUtf8(c.line));
    }
    // Measured with the short "Signed in" line. The email of more than 120 characters set next
    // must be cut off and must not widen the button.
    const qreal menuWidth = item("accountMenuButton")->width();
    set("authState", "user", QVariantMap{{"email", QString(120, u'x') + "@example.test"}});
    EXPECT_TRUE(item("accountLine")->property("truncated").toBool());
    EXPECT_EQ(item("accountMenuButton")->width(), menuWidth);

    click("accountMenuButton");
    ASSERT_TRUE(pumpUntil([&] { return shown("signOutItem"); }, 2s));
    screenshot("account-menu");
    click("signOutItem");
    EXPECT_TRUE(callsBecome({"signOut"}));
}

}  // namespace
}  // namespace korvalinth::ui
