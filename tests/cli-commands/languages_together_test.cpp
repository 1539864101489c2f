/*
 * Checks languagesTogether, which takes the listed language codes and one job's code and returns a
 * JSON array of codes to handle together. Invalid codes are dropped, and spellings of one code
 * collapse to a single normalized entry. The result is empty when the job's own code is invalid or
 * fewer than two valid codes remain. At most 32 codes are kept, and the job's own code is always
 * among them.
 */
#include "commands/multi_language_submit.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace kyo;

namespace {

// Turns the returned array into plain strings so whole lists can be compared; a non-string element
// would come out as an empty string.
QStringList texts(const QJsonArray &array)
{
    QStringList list;
    for (const QJsonValue &value : array)
        list.append(value.toString());
    return list;
}

} // namespace

TEST(LanguagesTogether, ListsValidCodesOnceInTheirListedForm)
{
    const QStringList languages{"bs", "sr_Latn", "x1"};
    // The underscore form is returned with a hyphen, and the same list comes back whichever valid
    // member is the job's code.
    EXPECT_EQ(texts(languagesTogether(languages, "bs")), QStringList({"bs", "sr-Latn"}));
    EXPECT_EQ(texts(languagesTogether(languages, "sr_Latn")), QStringList({"bs", "sr-Latn"}));
    // A job whose own code is invalid gets no list at all.
    EXPECT_TRUE(languagesTogether(languages, "x1").isEmpty());

    // Both spellings name one code, so only one normalized entry stays.
    const QStringList sameCode{"pt_BR", "pt-br", "de"};
    for (const QString &language : sameCode)
        EXPECT_EQ(texts(languagesTogether(sameCode, language)), QStringList({"pt-BR", "de"})) << language.toStdString();

    EXPECT_TRUE(languagesTogether({"en", "x1"}, "en").isEmpty()); // one valid code is no list
    // An overlong code is invalid, which leaves a single valid code and so no list.
    EXPECT_TRUE(languagesTogether({"en", QString(36, 'a')}, "en").isEmpty());
}

TEST(LanguagesTogether, KeepsThirtyTwoAndAlwaysTheJobsOwnCode)
{
    QStringList languages;
    // Builds 40 distinct three-letter codes: 26 start with one first letter and 14 with the next.
    for (char first = 'a'; languages.size() < 40; ++first)
        for (char second = 'a'; second <= 'z' && languages.size() < 40; ++second)
            languages.append(QString(QLatin1Char(first)) + QLatin1Char(second) + QLatin1Char('x'));
    const QStringList firstThirtyOne = languages.mid(0, 31);
    for (qsizetype i = 0; i < languages.size(); ++i) {
        const QStringList together = texts(languagesTogether(languages, languages.at(i)));
        ASSERT_EQ(together.size(), 32);
        EXPECT_EQ(together.mid(0, 31), firstThirtyOne);
        // For jobs at positions 0 to 31 the 32nd listed code fills the last slot; from position 32
        // on, for example 35, the job's own code takes that slot instead.
        EXPECT_EQ(together.last(), i < 32 ? languages.at(31) : languages.at(i));
    }
}
