// Request reading rules, the request record, the result file and output lines.
#include "separation_records.h"
#include "test_support.h"
#include "unmix_worker.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// QJsonDocument parses only a top-level object or array, so the fragment is wrapped as the value
// of key "v" and read back, letting strings, numbers, null and arrays be tested alike.
QVariant jsonValue(const char *json)
{
    const QByteArray doc = QByteArray("{\"v\":") + json + "}";
    return QJsonDocument::fromJson(doc).object().toVariantMap().value(QStringLiteral("v"));
}

QVariantMap jsonMap(const char *json) { return QJsonDocument::fromJson(json).object().toVariantMap(); }

} // namespace

TEST(Records, ValueReadingRules)
{
    struct Case {
        const char *json;
        const char *text;
        qint64 whole;
        bool flag;
    };
    // Columns are the text read, the whole number read and the boolean read; the flag is false
    // only for the strings "false" in any case, "0" and "", and for 0, false, null and containers,
    // so "no" counts as true; 7.5 truncates to 7, non-numeric text reads as 0, and null, arrays
    // and objects read as empty text.
    const Case cases[] = {
        {"\"abc\"", "abc", 0, true},       {"\"2\"", "2", 2, true},        {"\"two\"", "two", 0, true},
        {"\"false\"", "false", 0, false},  {"\"FALSE\"", "FALSE", 0, false}, {"\"0\"", "0", 0, false},
        {"\"no\"", "no", 0, true},         {"\"\"", "", 0, false},         {"0", "0", 0, false},
        {"3", "3", 3, true},               {"7.5", "7.5", 7, true},        {"true", "true", 1, true},
        {"false", "false", 0, false},      {"null", "", 0, false},         {"[1]", "", 0, false},
        {"{\"a\":1}", "", 0, false},
    };
    for (const Case &c : cases) {
        const QVariant v = jsonValue(c.json);
        EXPECT_EQ(variantText(v), QString::fromUtf8(c.text)) << c.json;
        EXPECT_EQ(variantWholeNumber(v), c.whole) << c.json;
        EXPECT_EQ(variantBool(v), c.flag) << c.json;
    }
    // An invalid variant gives a null string and false, and variantObject yields an empty map for
    // anything but a JSON object.
    EXPECT_EQ(variantText(QVariant()), QString());
    EXPECT_FALSE(variantBool(QVariant()));
    EXPECT_TRUE(variantObject(jsonValue("[1]")).isEmpty());
    EXPECT_EQ(variantObject(jsonValue("{\"a\":1}")).value(QStringLiteral("a")).toInt(), 1);
}

TEST(Records, ReadSeparationRequest)
{
    // The device text keeps its spaces, "no" for require_gpu reads as true under the rules above,
    // a numeric job_tag becomes text, and the runtime config's device_index of 3 comes back as 0.
    const auto options = readSeparationRequest(jsonMap(
        R"({"result":"r","source":"s.mkv","audio_stream_index":"2","bundle":"b","workspace":"w",)"
        R"("ffmpeg":"ff","device":" CPU ","require_gpu":"no","job_tag":7,)"
        R"("runtime_config":{"device_index":3,"profile":"fast"},"unknown":1})"));
    EXPECT_EQ(options.source, QStringLiteral("s.mkv"));
    EXPECT_EQ(options.audioStreamIndex, 2);
    EXPECT_EQ(options.bundle, QStringLiteral("b"));
    EXPECT_EQ(options.workspace, QStringLiteral("w"));
    EXPECT_EQ(options.ffmpeg, QStringLiteral("ff"));
    EXPECT_EQ(options.device, QStringLiteral(" CPU "));
    EXPECT_TRUE(options.requireGpu);
    EXPECT_EQ(options.jobTag, QStringLiteral("7"));
    EXPECT_EQ(options.runtimeConfig.value(QStringLiteral("device_index")).toInt(), 0);
    EXPECT_EQ(options.runtimeConfig.value(QStringLiteral("profile")).toString(), QStringLiteral("fast"));
    // Reading a request leaves the cancel flag unset.
    EXPECT_FALSE(options.cancelFlag);

    // An absent audio_stream_index defaults to -1 while a non-numeric one reads as 0, and a
    // runtime_config that is not an object becomes a map holding only device_index 0.
    const auto defaults = readSeparationRequest(jsonMap(R"({"result":"r","require_gpu":"false","runtime_config":[1]})"));
    EXPECT_EQ(defaults.audioStreamIndex, -1);
    EXPECT_FALSE(defaults.requireGpu);
    EXPECT_EQ(defaults.runtimeConfig.size(), 1);
    EXPECT_EQ(defaults.runtimeConfig.value(QStringLiteral("device_index")).toInt(), 0);
    EXPECT_EQ(readSeparationRequest(jsonMap(R"({"audio_stream_index":"two"})")).audioStreamIndex, 0);
    EXPECT_FALSE(readSeparationRequest(jsonMap(R"({"require_gpu":0})")).requireGpu);
}

TEST(Records, CopiesShareTheCancelFlag)
{
    // Options holds the cancel flag through a shared pointer, so a copy handed elsewhere sees a
    // later store; a null flag counts as not cancelled.
    KyoAudioSeparatorA::Options options;
    options.cancelFlag = std::make_shared<std::atomic_bool>(false);
    const KyoAudioSeparatorA::Options copy = options;
    options.cancelFlag->store(true);
    EXPECT_TRUE(cancelRequested(copy.cancelFlag));
    EXPECT_FALSE(cancelRequested(nullptr));
}

TEST(Records, FailSeparationLogsOneWarning)
{
    MessageCapture capture;
    SeparationResult result;
    // failSeparation writes the message into the result passed by reference, returns a copy of it
    // and logs the message once with the "unmix: " prefix.
    const SeparationResult copy = failSeparation(result, QStringLiteral("decoded audio is empty or too short"));
    EXPECT_EQ(result.error, QStringLiteral("decoded audio is empty or too short"));
    EXPECT_EQ(copy.error, result.error);
    EXPECT_EQ(capture.lines(), QStringList{QStringLiteral("unmix: decoded audio is empty or too short")});
}

TEST(Records, ResultFileIsCompactAndSorted)
{
    SeparationResult result;
    result.vocals = QStringLiteral("/w/unmix-vocals-16k.wav");
    result.error = QStringLiteral("quote \" é");
    result.provider = QStringLiteral("CPUExecutionProvider");
    // The result is written as compact JSON with keys in sorted order, the quote escaped and é
    // left as raw UTF-8 bytes.
    EXPECT_EQ(resultFileContent(result),
              QByteArray(R"({"cancelled":false,"error":"quote \" )") + QString::fromUtf8("é").toUtf8() +
                  R"(","provider":"CPUExecutionProvider","vocals":"/w/unmix-vocals-16k.wav"})");
}

TEST(Records, ProgressLines)
{
    // Progress is printed with exactly four decimals, so 0.33333 becomes 0.3333, and each line
    // ends in a newline.
    EXPECT_EQ(progressLine(1.0), QByteArray("kyo-unmix-worker progress 1.0000\n"));
    EXPECT_EQ(progressLine(0.33333), QByteArray("kyo-unmix-worker progress 0.3333\n"));
    EXPECT_EQ(progressLine(0.5), QByteArray("kyo-unmix-worker progress 0.5000\n"));
}
