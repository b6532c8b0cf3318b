// The session status card.

#include "ScreensTest.h"

namespace korvalinth::ui {
namespace {

using namespace screenstest;

// The steps share one session, so each starts from the state the previous one left. A room id
// alone is enough to bring up the card; the start time, the peer and the transfers fill in as
// their properties are set.
TEST_F(ScreensTest, SessionCardShowsTimePeerCapabilitiesAndTransfers) {
    showWindow();
    set("room", "currentRoomId", QString("room-1"));
    EXPECT_TRUE(shown("sessionStatusCard"));
    EXPECT_FALSE(shown("idleHint"));
    EXPECT_EQ(text("elapsedText"), "00:00");
    EXPECT_EQ(text("peerIpText"), "—");
    EXPECT_EQ(text("peerLocationText"), "—");

    // The shown time follows the last tick, at most a second old, and advances once a second.
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(-3600));
    EXPECT_TRUE(pumpUntil([&] { return text("elapsedText").startsWith("01:00:"); }, 1500ms))
        << text("elapsedText").toStdString();
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(-75));
    // Reads the shown time back as seconds: "01:15" gives 1 * 60 + 15 = 75. A text with an hours
    // part splits into three and gives -1, which the lower bound below rejects.
    auto shownSeconds = [&] {
        const QStringList parts = text("elapsedText").split(u':');
        return parts.size() == 2 ? parts[0].toInt() * 60 + parts[1].toInt() : -1;
    };
    const int first = shownSeconds();
    // The start lies 75 seconds back. A display still on its last tick may read 74, and one that
    // ticks during the check 76.
    EXPECT_GE(first, 74);
    EXPECT_LE(first, 76);
    // A tick that comes a little late may skip a second, as a clock does.
    EXPECT_TRUE(pumpUntil([&] { return shownSeconds() > first; }, 2500ms)) << first;
    EXPECT_LE(shownSeconds(), first + 3);
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(120));
    // A start time in the future, as a clock set back can produce, is shown as zero and not as a
    // negative time.
    EXPECT_EQ(text("elapsedText"), "00:00");
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(-754));

    set("room", "peerSessionIp", QString("203.0.113.77"));
    set("room", "peerSessionLocation", QString("Zürich, Switzerland · 苏黎世"));
    EXPECT_EQ(text("peerIpText"), "203.0.113.77");
    EXPECT_EQ(text("peerLocationText"), "Zürich, Switzerland · 苏黎世");
    EXPECT_TRUE(item("sendFileButton")->isEnabled());

    set("fileTransfer", "statusText", QString("File transfer is turned off"));
    EXPECT_TRUE(shown("transferStatusText"));
    set("fileTransfer", "receiveProgress", progress(0, 0));
    set("fileTransfer", "sendProgress", progress(300, 200));
    // One progress value is enough to replace the status text with transfer rows, even an empty 0
    // of 0.
    EXPECT_FALSE(shown("transferStatusText"));
    EXPECT_TRUE(shown("receivingRow"));
    EXPECT_TRUE(shown("sendingRow"));
    EXPECT_LT(item("receivingRow")->mapToScene({}).y(), item("sendingRow")->mapToScene({}).y());
    // A total of zero must give 0.0 and not the result of 0 / 0. In the other row 300 of 200 would
    // be 1.5, so the bar stops at 1.0 while the byte text keeps the raw figures.
    EXPECT_DOUBLE_EQ(find("ReceivingProgress")->property("value").toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(find("SendingProgress")->property("value").toDouble(), 1.0);
    EXPECT_EQ(text("SendingBytes"), "300 bytes / 200 bytes");
    // A row that appears lays out its byte text whole, inside the card.
    for (const char* bytes : {"ReceivingBytes", "SendingBytes"}) {
        QQuickItem* label = item(bytes);
        // A label narrower than its implicit width would be cut or elided. The second check maps
        // its right edge into the card's coordinates.
        EXPECT_GE(label->width(), label->implicitWidth()) << bytes;
        EXPECT_LE(label->mapToItem(item("sessionStatusCard"), QPointF(label->width(), 0)).x(),
                  item("sessionStatusCard")->width()) << bytes;
    }
    set("fileTransfer", "receiveProgress", progress(1'250'000, 4'000'000));
    set("fileTransfer", "sendProgress", progress(512'000, 2'048'000));
    screenshot("device-in-session");

    click("ReceivingCancel");
    click("SendingCancel");
    // Both rows call the same operation, which takes no direction, so two equal entries are
    // expected. The whole list is compared, so an extra call would fail too.
    EXPECT_TRUE(callsBecome({"cancelActiveTransfer", "cancelActiveTransfer"}));
    set("fileTransfer", "receiveProgress", QVariant());
    // The send progress is still set here; the status text returns only when both values are null.
    EXPECT_FALSE(shown("transferStatusText"));
    set("fileTransfer", "sendProgress", QVariant());
    EXPECT_TRUE(shown("transferStatusText"));

    set("room", "connectionPermissions", QVariantMap{{"allowRemoteControl", true}, {"allowFileTransfer", false}});
    EXPECT_EQ(find("fileTransferBadgeState")->property("name").toString(), "xmark.circle.fill");
    EXPECT_EQ(find("remoteControlBadgeState")->property("name").toString(), "checkmark.circle.fill");
    EXPECT_FALSE(item("sendFileButton")->isEnabled());

    set("room", "currentRoomId", QVariant());
    EXPECT_FALSE(find("sessionStatusCard"));
    EXPECT_TRUE(shown("idleHint"));
}

TEST_F(ScreensTest, SendFileHandsTheChosenLocalFileToTheService) {
    showWindow();
    set("room", "currentRoomId", QString("room-1"));
    click("sendFileButton");
    QObject* dialog = find("sendFileDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(pumpUntil([&] { return dialog->property("visible").toBool(); }, 2s));
    QMetaObject::invokeMethod(dialog, "close");
    settle();
    // The action is called directly, without a choice in the dialog. The file URL arrives as the
    // plain path /tmp/notes.txt, and the https URL must not add a call.
    actions_->sendFile(QUrl::fromLocalFile("/tmp/notes.txt"));
    actions_->sendFile(QUrl("https://example.test/not-local"));
    EXPECT_TRUE(callsBecome({"sendFile:/tmp/notes.txt"}));
}

}  // namespace
}  // namespace korvalinth::ui
