/*
 * Pins the texts and numbers the view formatting gives for byte counts, elapsed times, access
 * codes, server labels, progress and incoming files, with weight on limits, rounding and absent
 * values. The tables pair an input with its expected text and print the input or a label on
 * failure. Free functions are called directly, while the ViewFormat object is checked with the
 * QVariant and QUrl values it takes.
 */
#include "ui/ViewFormat.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <cstdint>

namespace korvalinth::ui {
namespace {

TEST(ByteCountFormat, FileStyleTable) {
    // Units step by 1000, and halves round away from zero: 1499 is 1 KB, 1500 is 2 KB. KB has no
    // decimals, MB at most one, GB and above at most two, with trailing zeros dropped. Rounding
    // can lift a value into the next unit: 999'500 would be 1000 KB and so reads 1 MB, and
    // 999'950'000 reads 1 GB.
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},          {1, "1 byte"},          {2, "2 bytes"},         {999, "999 bytes"},
        {1000, "1 KB"},          {1024, "1 KB"},         {1499, "1 KB"},         {1500, "2 KB"},
        {999'499, "999 KB"},     {999'500, "1 MB"},      {1'000'000, "1 MB"},    {1'500'000, "1.5 MB"},
        {1'250'000, "1.3 MB"},   {999'949'999, "999.9 MB"}, {999'950'000, "1 GB"}, {1'234'567'890, "1.23 GB"},
        {5'000'000'000'000, "5 TB"}, {-1, "-1 byte"},    {-2048, "-2 KB"},
        {INT64_MAX, "9.22 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(ElapsedFormat, Table) {
    // Part seconds are cut, not rounded, so 59'900 stays at 00:59. The hour field appears from
    // 3'600'000 on and may grow past two digits; a negative time counts as zero.
    const struct {
        std::int64_t milliseconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},           {-5000, "00:00"},        {999, "00:00"},          {59'900, "00:59"},
        {61'000, "01:01"},      {3'599'000, "59:59"},    {3'600'000, "01:00:00"}, {3'661'500, "01:01:01"},
        {360'000'000, "100:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.milliseconds), QString::fromUtf8(c.text)) << c.milliseconds;

    ViewFormat format;
    // The present is passed in as a fixed instant, so the results do not depend on the clock.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    EXPECT_EQ(format.elapsed(QVariant(), now), "00:00");
    // A QVariant that holds nullptr is valid, unlike a default one, and still has to count as no
    // start time.
    EXPECT_EQ(format.elapsed(QVariant::fromValue(nullptr), now), "00:00");
    EXPECT_EQ(format.elapsed(now.addSecs(-3600), now), "01:00:00");
    EXPECT_EQ(format.elapsed(now.addSecs(30), now), "00:00");
}

TEST(AccessCodeMask, AbsentEmptyVisibleMasked) {
    // Without a code the dashes appear whatever the last argument says, so hiding an empty code
    // does not give an empty text.
    EXPECT_EQ(maskAccessCode({}, false, true), "------");
    EXPECT_EQ(maskAccessCode("", true, true), "------");
    EXPECT_EQ(maskAccessCode("", true, false), "------");
    EXPECT_EQ(maskAccessCode("K7Q2ZP", true, true), "K7Q2ZP");
    EXPECT_EQ(maskAccessCode("K7Q2ZP", true, false), QString(6, QChar(0x2022)));
    // One bullet per user-perceived character: "e" + combining acute, and a flag.
    EXPECT_EQ(maskAccessCode(QString::fromUtf8("e\u0301\U0001F1E9\U0001F1EA"), true, false), QString(2, QChar(0x2022)));

    ViewFormat format;
    EXPECT_EQ(format.maskedAccessCode(QVariant(), false), "------");
    EXPECT_EQ(format.maskedAccessCode(QString("ABC123"), false), QString(6, QChar(0x2022)));
}

TEST(ViewFormatHelpers, ServerLabelProgressAndMessages) {
    ViewFormat format;
    EXPECT_EQ(format.serverLabel(QUrl("https://signal.example.test:8443/path")), "signal.example.test");
    EXPECT_EQ(format.serverLabel(QString("https://signal.example.test/")), "signal.example.test");
    // Without a host the label falls back to the text of the URL.
    EXPECT_EQ(format.serverLabel(QUrl("file-without-host")), "file-without-host");
    EXPECT_EQ(format.serverLabel(QVariant()), "");

    // A total of zero gives 0 instead of a division, and 300 of 200 is held at 1, while the byte
    // text below keeps the real 300.
    EXPECT_DOUBLE_EQ(format.progressFraction(50, 200), 0.25);
    EXPECT_DOUBLE_EQ(format.progressFraction(10, 0), 0.0);
    EXPECT_DOUBLE_EQ(format.progressFraction(300, 200), 1.0);
    EXPECT_EQ(format.transferBytes(300, 200), "300 bytes / 200 bytes");

    EXPECT_EQ(format.incomingFileMessage("report.pdf", 2'500'000),
              "report.pdf (2.5 MB)\n\nSave to your Downloads/Korvalinth Incoming folder?");
    // Placeholders in a name are not expanded again.
    EXPECT_EQ(format.incomingFileMessage("%2 %1.txt", 1).left(14), "%2 %1.txt (1 b");
    // A long name keeps its end, and with it its extension, in sight.
    const QString longName = QString(200, u'a') + ".jpg.exe";
    // The name has 208 characters and is cut to 60: 30 in front, the ellipsis, and 29 behind,
    // which are 21 letters and the 8 of ".jpg.exe".
    EXPECT_EQ(format.incomingFileMessage(longName, 1),
              QString(30, u'a') + QChar(0x2026) + QString(21, u'a') + ".jpg.exe (1 byte)\n\n"
                                                                       "Save to your Downloads/Korvalinth Incoming folder?");
}

TEST(ElideMiddle, KeepsStartAndEndOfWholeCharacters) {
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    const QString ellipsis(QChar(0x2026));
    struct Case {
        const char* label;
        QString text;
        int max;
        QString expected;
    };
    // The ellipsis counts towards the limit and the front takes the odd character: 60 splits into
    // 30 + 1 + 29, and 7 into 3 + 1 + 3. A family is several code points but counts as one, so a
    // limit of 5 keeps two on each side.
    const Case cases[] = {
        {"short", "report.pdf", 60, "report.pdf"},
        {"exactly the limit", QString(60, u'x'), 60, QString(60, u'x')},
        {"one over", QString(61, u'x'), 60, QString(30, u'x') + ellipsis + QString(29, u'x')},
        {"odd limit", "abcdefghij", 7, "abc" + ellipsis + "hij"},
        {"emoji sequences stay whole", family.repeated(10), 5, family.repeated(2) + ellipsis + family.repeated(2)},
        {"empty", "", 60, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(elideMiddle(c.text, c.max), c.expected) << c.label;
}

}  // namespace
}  // namespace korvalinth::ui
