/*
 * Tests that result files get cleaned names within a UTF-8 byte budget and are saved without
 * replacing what is already there. resultFileName and taggedResultFileName are checked as pure
 * functions. The fixture writes a temporary file with writeResultFile, then chooseResultFileName
 * moves it under a free plain, numbered or tagged name. Rename and link go through fakes installed
 * via resultFileCalls, driven by global flags and counters that SetUp resets. This lets each test
 * make the folder refuse long names or lack the no-replace rename and hard links.
 */
#include "frontend/result_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

using namespace kyo;

namespace {

// Hidden files are listed too, so a leftover .kyo-output- temporary shows up; names are sorted, so
// the lists compare in a fixed order.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Writes "old" so a file that was kept can be told from one replaced with "payload".
void touch(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("old");
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// A file system that refuses names longer than nameLimit bytes and, when
// asked, lacks the no-replace rename and hard links.
int nameLimit = 255;
// noRenameFlag makes fakeRename fail with EINVAL and noHardLinks makes fakeLink fail with EPERM;
// the call counters show which fallback ran.
bool noRenameFlag = false;
bool noHardLinks = false;
int renameCalls = 0;
int linkCalls = 0;

// Only the last path component counts, in bytes: with nameLimit 2, "/dir/abc" gives 3 > 2, so it
// is too long.
bool tooLong(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return int(std::strlen(slash ? slash + 1 : path)) > nameLimit;
}

// The flag is checked before the length, so a missing no-replace rename wins over ENAMETOOLONG.
// Otherwise renameat2 with RENAME_NOREPLACE fails with EEXIST rather than overwrite a taken name.
int fakeRename(const char *from, const char *to)
{
    ++renameCalls;
    if (noRenameFlag) {
        errno = EINVAL;
        return -1;
    }
    if (tooLong(to)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// link also fails with EEXIST on a taken name, so this fallback does not replace either.
int fakeLink(const char *from, const char *to)
{
    ++linkCalls;
    if (noHardLinks) {
        errno = EPERM;
        return -1;
    }
    return ::link(from, to);
}

class ResultFiles : public ::testing::Test {
protected:
    // The globals outlive each test, so they are reset here before the fakes are installed. The
    // canonical path makes expected paths match the ones the code returns.
    void SetUp() override
    {
        nameLimit = 255;
        noRenameFlag = noHardLinks = false;
        renameCalls = linkCalls = 0;
        resultFileCalls() = ResultFileCalls{fakeRename, fakeLink};
        folder_ = QDir(dir_.path()).canonicalPath();
    }
    // Puts the real calls back so other suites do not run against the fakes.
    void TearDown() override { resetResultFileCalls(); }

    // Each call leaves a new temporary holding "payload". The first number tried is first, tag is
    // used once numbers run out, and only paths in replaceable may be overwritten.
    QString save(const QString &stem, const QString &suffix, QString *error = nullptr,
                 const QString &tag = QString(), const QSet<QString> &replaceable = {}, int first = 1)
    {
        const QString temporary = writeResultFile(folder_, "payload", error);
        EXPECT_FALSE(temporary.isEmpty());
        return chooseResultFileName(temporary, folder_, stem, suffix, replaceable, error, first, tag);
    }

    QTemporaryDir dir_;
    QString folder_;
};

} // namespace

TEST(ResultFileNames, CleaningAndShortening)
{
    // ':' and '?' become '_'.
    EXPECT_EQ(resultFileName("Movie: Part 1?", ".en.srt", 1, 255), "Movie_ Part 1_.en.srt");
    // Leading and trailing dots are stripped.
    EXPECT_EQ(resultFileName("..hidden.", ".srt", 1, 255), "hidden.srt");
    // A stem that is blank or only dots falls back to "subtitles".
    for (const char *stem : {"", "  ", "...", " . "})
        EXPECT_EQ(resultFileName(stem, ".srt", 1, 255), "subtitles.srt") << stem;
    EXPECT_EQ(resultFileName("a<b>c\"d/e\\f|g*h\x01i", ".srt", 1, 255), "a_b_c_d_e_f_g_h_i.srt");
    EXPECT_EQ(resultFileName("Movie", ".en.srt", 1, 255), "Movie.en.srt");
    // Number 1 adds nothing; any other n adds " (n)" before the suffix.
    EXPECT_EQ(resultFileName("Movie", ".en.srt", 3, 255), "Movie (3).en.srt");

    // A first name leaves 7 bytes of the budget free: 255 - 7 = 248 bytes, so 241 x's plus the
    // 7-byte ".en.srt".
    const QString longName = resultFileName(QString(300, 'x'), ".en.srt", 1, 255);
    EXPECT_EQ(longName.toUtf8().size(), 255 - 7);
    // é takes 2 bytes in UTF-8, so the 255 - 7 - 4 = 244 bytes of room hold 122 of them.
    const QString multiByte = resultFileName(QString(200, QChar(0x00E9)), ".srt", 1, 255);
    EXPECT_LE(multiByte.toUtf8().size(), 255 - 7);
    EXPECT_EQ(multiByte, QString(122, QChar(0x00E9)) + ".srt");
    QString astral;
    for (int i = 0; i < 100; ++i)
        astral += QString::fromUcs4(U"\U0001F600", 1);
    // Each emoji takes 4 bytes: the room is 100 - 7 - 4 = 89, cut down to whole characters as 88
    // bytes. The UTF-16 check shows no surrogate pair was split.
    const QString cutAstral = resultFileName(astral, ".srt", 1, 100);
    EXPECT_EQ(cutAstral.toUtf8().size(), 88 + 4);
    EXPECT_TRUE(cutAstral.isValidUtf16());
    // A suffix too long to leave the stem its room is cut instead.
    EXPECT_EQ(resultFileName("Movie", "." + QString(250, 's'), 1, 255), "Movie." + QString(242, 's'));
    // Room is 64 - 7 - 4 = 53 bytes; the inner spaces of "x  " stay, so 50 y's follow.
    EXPECT_EQ(resultFileName("x  " + QString(300, 'y'), ".srt", 1, 64), "x  " + QString(64 - 7 - 4 - 3, 'y') + ".srt");

    EXPECT_EQ(taggedResultFileName("Movie", ".en.srt", "a1b2", 255), "Movie (a1b2).en.srt");
    // The tag is cleaned like a stem: trimmed to ":", which becomes "_".
    EXPECT_EQ(taggedResultFileName("Movie", ".en.srt", " : ", 255), "Movie (_).en.srt");
    // A tagged name may use the whole budget, with no 7 bytes held back.
    EXPECT_EQ(taggedResultFileName(QString(100, 'm'), ".srt", "t", 64).toUtf8().size(), 64);
}

// Every name fits its budget however long the suffix and the tag are; a
// suffix is cut at its end, before its extension where that can stay, and
// never inside a character.
TEST(ResultFileNames, LongSuffixesAndTagsAreCutToFit)
{
    QString astral;
    for (int i = 0; i < 100; ++i)
        astral += QString::fromUcs4(U"\U0001F600", 1);
    const struct {
        const char *name;
        QString suffix;
        QString ending; // what the name still ends with
    } suffixes[] = {
        {"one long extension", "." + QString(260, 'x'), "xxxx"},
        {"extension and accents", ".srt" + QString(200, QChar(0x00E9)), QString(QChar(0x00E9))},
        {"long language piece", ".en" + QString("-abcdefgh").repeated(40) + ".srt", ".srt"},
        {"characters outside the BMP", ".en." + astral, astral.right(2)},
        {"long piece, long extension", ".en" + QString("-abcdefgh").repeated(40) + "." + QString(300, 'y'), "yyyy"},
    };
    for (const auto &c : suffixes) {
        for (const QString stem : {QStringLiteral("Movie"), QString(300, 'm'), QString()}) {
            // The same budgets the saving code steps down through when a folder refuses long
            // names.
            for (const int budget : {255, 143, 100, 64}) {
                const QString where = QStringLiteral("%1, stem of %2, budget %3").arg(c.name).arg(stem.size()).arg(budget);
                const QString first = resultFileName(stem, c.suffix, 1, budget);
                // 999 is the highest number tried before the tag.
                const QString numbered = resultFileName(stem, c.suffix, 999, budget);
                const QString tagged = taggedResultFileName(stem, c.suffix, QString(300, 't'), budget);
                for (const QString &name : {first, numbered, tagged}) {
                    EXPECT_LE(name.toUtf8().size(), budget) << qPrintable(where) << " " << qPrintable(name);
                    EXPECT_TRUE(name.isValidUtf16()) << qPrintable(where);
                    EXPECT_TRUE(name.endsWith(c.ending)) << qPrintable(where) << " " << qPrintable(name);
                }
                EXPECT_LE(first.toUtf8().size(), budget - 7) << qPrintable(where);
                EXPECT_TRUE(numbered.contains(" (999).")) << qPrintable(where);
                EXPECT_TRUE(tagged.contains(" (ttt")) << qPrintable(where);
                // The stem keeps up to half the budget.
                const QString cleaned = stem.isEmpty() ? QStringLiteral("subtitles") : stem;
                EXPECT_TRUE(first.startsWith(cleaned.left(qMin<qsizetype>(cleaned.size(), budget / 2))))
                    << qPrintable(where) << " " << qPrintable(first);
            }
        }
    }
    // 255 - 7 - 5 ("Movie") - 3 (".en") - 4 (".srt") leaves 236 units of the language piece, and
    // the extension survives.
    EXPECT_EQ(resultFileName("Movie", ".en" + QString("-abcdefgh").repeated(40) + ".srt", 1, 255),
              "Movie.en" + QString("-abcdefgh").repeated(40).left(236) + ".srt");
    // 248 - 5 - 4 = 239 bytes hold 119 two-byte é's; the odd byte stays unused rather than split a
    // character.
    EXPECT_EQ(resultFileName("Movie", ".srt" + QString(200, QChar(0x00E9)), 1, 255),
              "Movie.srt" + QString(119, QChar(0x00E9)));
}

// Stems cut from their end, one UTF-16 unit at a time and a high surrogate
// left last with it, until their UTF-8 form fits: the definition that the
// one-pass shortening must match, for broken surrogates too.
TEST(ResultFileNames, ShorteningMatchesCuttingUnitByUnit)
{
    // The reference: chop one unit, and if a high surrogate is then last, chop it too. This way a
    // pair is never split and a dangling high half is dropped. Trimming comes after the cut.
    auto byDefinition = [](QString stem, qsizetype room) {
        while (stem.toUtf8().size() > room && !stem.isEmpty()) {
            stem.chop(1);
            if (!stem.isEmpty() && stem.back().isHighSurrogate())
                stem.chop(1);
        }
        stem = stem.trimmed();
        return stem.isEmpty() ? QStringLiteral("subtitles") : stem;
    };
    // Besides ASCII, 2- and 3-byte characters, these include a surrogate pair, a lone low
    // surrogate and a lone high one.
    const char16_t pieces[] = {u'a', u' ', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 0xD800};
    quint32 seed = 7;
    // A fixed seed and a linear congruential step make any failing round repeatable.
    for (int round = 0; round < 2000; ++round) {
        QString stem;
        const int length = int(seed % 40);
        for (int i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            stem += QChar(pieces[(seed >> 16) % std::size(pieces)]);
        }
        seed = seed * 1103515245u + 12345u;
        // Budgets run from 64 to 103 bytes.
        const int budget = 64 + int((seed >> 16) % 40);
        const QString cleaned = stem.trimmed().isEmpty() ? QStringLiteral("subtitles") : stem.trimmed();
        // The stem's room is the budget less 7 spare bytes and 4 for ".srt"; on failure the stem
        // is printed as hex.
        ASSERT_EQ(resultFileName(stem, ".srt", 1, budget), byDefinition(cleaned, budget - 7 - 4) + ".srt")
            << round << " " << stem.toUtf8().toHex().constData();
    }
}

TEST_F(ResultFiles, NumberedNamesNeverReplace)
{
    touch(folder_ + "/Movie.en.srt");
    touch(folder_ + "/Movie (2).en.srt");
    // A dangling symlink still takes its name, so after the plain name, (2) and (3), the save
    // lands on (4).
    ASSERT_EQ(QFile::link(folder_ + "/missing-target", folder_ + "/Movie (3).en.srt"), true);
    const QString saved = save("Movie", ".en.srt");
    EXPECT_EQ(saved, folder_ + "/Movie (4).en.srt");
    EXPECT_EQ(contents(saved), "payload");
    EXPECT_EQ(contents(folder_ + "/Movie.en.srt"), "old");
    // No temporary is left behind and nothing was overwritten.
    EXPECT_EQ(entries(folder_), QStringList({"Movie (2).en.srt", "Movie (3).en.srt", "Movie (4).en.srt", "Movie.en.srt"}));
    EXPECT_EQ(save("Fresh", ".srt"), folder_ + "/Fresh.srt");
}

TEST_F(ResultFiles, ReplaceablePaths)
{
    touch(folder_ + "/Keep.srt");
    // A path listed as replaceable is written over in place.
    EXPECT_EQ(save("Keep", ".srt", nullptr, {}, {folder_ + "/Keep.srt"}), folder_ + "/Keep.srt");
    EXPECT_EQ(contents(folder_ + "/Keep.srt"), "payload");
    ASSERT_TRUE(QFile::link(folder_ + "/Keep.srt", folder_ + "/Link.srt"));
    // Even listed as replaceable, a symlink is not replaced: the save moves on to (2) and the link
    // stays.
    EXPECT_EQ(save("Link", ".srt", nullptr, {}, {folder_ + "/Link.srt"}), folder_ + "/Link (2).srt");
    EXPECT_EQ(QFileInfo(folder_ + "/Link.srt").isSymLink(), true);
}

TEST_F(ResultFiles, EveryNumberTakenUsesTheTag)
{
    touch(folder_ + "/Movie.en.srt");
    for (int i = 2; i <= 999; ++i)
        touch(folder_ + QStringLiteral("/Movie (%1).en.srt").arg(i));
    QString error;
    ::testing::internal::CaptureStderr();
    // With every number from 1 to 999 taken, the tag names the file and a notice goes to stderr.
    const QString saved = save("Movie", ".en.srt", &error, "a1b2");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              QStringLiteral("output: every copy of Movie.en.srt is taken in %1; saved as Movie (a1b2).en.srt\n")
                  .arg(folder_)
                  .toStdString());
    EXPECT_EQ(saved, folder_ + "/Movie (a1b2).en.srt");
    // With no tag the save fails and says why.
    const QString failed = save("Movie", ".en.srt", &error, "");
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_EQ(error, QStringLiteral("Too many files named like Movie.en.srt already exist in %1.").arg(folder_));
    // A taken tagged name fails as well.
    const QString again = save("Movie", ".en.srt", &error, "a1b2");
    EXPECT_TRUE(again.isEmpty());
    EXPECT_EQ(entries(folder_).filter(".kyo-output-").size(), 0);
    // Starting past 999 goes straight to the tag.
    EXPECT_EQ(save("Other", ".srt", &error, "t", {}, 1000), folder_ + "/Other (t).srt");
}

TEST_F(ResultFiles, NameBudgetsStepDown)
{
    // The first try at 255 bytes is refused, so the next budget, 143, is used, with its 7 spare
    // bytes.
    nameLimit = 143;
    QString error;
    ::testing::internal::CaptureStderr();
    const QString saved = save(QString(300, 'n'), ".en.srt", &error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              QStringLiteral("output: %1 refuses names longer than 255 bytes; using a 143-byte name\n")
                  .arg(folder_)
                  .toStdString());
    ASSERT_FALSE(saved.isEmpty()) << error.toStdString();
    EXPECT_EQ(QFileInfo(saved).fileName().toUtf8().size(), 143 - 7);

    // A limit of 40 is below the last budget of 64, so each step fails and warns. The error names
    // the 64-budget name: 57 bytes, 50 m's and ".en.srt".
    nameLimit = 40;
    ::testing::internal::CaptureStderr();
    const QString refused = save(QString(300, 'm'), ".en.srt", &error);
    const QString warning = QStringLiteral("output: %1 refuses names longer than %2 bytes; using a %3-byte name\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              (warning.arg(folder_, QStringLiteral("255"), QStringLiteral("143"))
               + warning.arg(folder_, QStringLiteral("143"), QStringLiteral("100"))
               + warning.arg(folder_, QStringLiteral("100"), QStringLiteral("64")))
                  .toStdString());
    EXPECT_TRUE(refused.isEmpty());
    EXPECT_TRUE(error.startsWith(QStringLiteral("The folder %1 doesn't accept a name as long as ").arg(folder_)));
    EXPECT_TRUE(error.endsWith(QString(64 - 7 - 7, 'm') + ".en.srt."));
    EXPECT_EQ(entries(folder_).filter(".kyo-output-").size(), 0);
}

TEST_F(ResultFiles, FallsBackToLinkThenToCopy)
{
    // Without the no-replace rename, a hard link places the file.
    noRenameFlag = true;
    EXPECT_EQ(save("Linked", ".srt"), folder_ + "/Linked.srt");
    EXPECT_EQ(linkCalls, 1);
    // Without links either, the file is copied, and still not onto the taken Copied.srt.
    noHardLinks = true;
    touch(folder_ + "/Copied.srt");
    const QString copied = save("Copied", ".srt");
    EXPECT_EQ(copied, folder_ + "/Copied (2).srt");
    EXPECT_EQ(contents(copied), "payload");
    EXPECT_EQ(entries(folder_), QStringList({"Copied (2).srt", "Copied.srt", "Linked.srt"}));

    int error = 0;
    touch(folder_ + "/from");
    // The copy path also refuses a taken target with EEXIST and leaves its content as it was.
    EXPECT_FALSE(moveWithoutReplacing(folder_ + "/from", folder_ + "/Copied.srt", &error));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(contents(folder_ + "/Copied.srt"), "old");
    noRenameFlag = noHardLinks = false;
    // The real no-replace rename gives the same EEXIST.
    EXPECT_FALSE(moveWithoutReplacing(folder_ + "/from", folder_ + "/Copied.srt", &error));
    EXPECT_EQ(error, EEXIST);
}

TEST_F(ResultFiles, WriterFailures)
{
    QString error;
    // A plain file stands where a folder of the path must go, so the folder cannot be made.
    touch(folder_ + "/plain");
    EXPECT_TRUE(writeResultFile(folder_ + "/plain/sub", "x", &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("The folder %1/plain/sub could not be created.").arg(folder_));

    // Missing folders on the way are created.
    const QString temporary = writeResultFile(folder_ + "/made/here", "bytes", &error);
    ASSERT_FALSE(temporary.isEmpty());
    // The temporary is hidden and named with 16 hex digits.
    EXPECT_TRUE(QFileInfo(temporary).fileName().contains(QRegularExpression("^\\.kyo-output-[0-9a-f]{16}\\.tmp$")));
    EXPECT_EQ(contents(temporary), "bytes");
    // A suffix that would climb out of the folder is refused, and the temporary is deleted with
    // it.
    EXPECT_TRUE(chooseResultFileName(temporary, folder_ + "/made/here", "x", "/../../escape", {}, &error).isEmpty());
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_TRUE(entries(folder_ + "/made/here").isEmpty());
    const QString second = writeResultFile(folder_, "b", &error);
    // A NUL character in the suffix is refused the same way.
    EXPECT_TRUE(chooseResultFileName(second, folder_, "x", QString(".s") + QChar(0), {}, &error).isEmpty());
    EXPECT_FALSE(QFile::exists(second));
}

TEST_F(ResultFiles, AFailedReplaceRemovesTheTemporaryFile)
{
    ASSERT_TRUE(QDir(folder_).mkpath("folder/inside"));
    const struct {
        const char *target;
        const char *reason;
    } cases[] = {{"folder", "Is a directory"}, {"missing/out.srt", "No such file or directory"}};
    for (const auto &c : cases) {
        const QString target = folder_ + "/" + c.target;
        QString error;
        const QString temporary = writeResultFile(folder_, "payload", &error);
        ASSERT_FALSE(temporary.isEmpty()) << c.target;
        EXPECT_FALSE(replaceWithResultFile(temporary, target, &error)) << c.target;
        EXPECT_EQ(error, QStringLiteral("The file %1 could not be written: %2.").arg(target, c.reason));
        EXPECT_FALSE(QFile::exists(temporary)) << c.target;
        // Only files are listed, so the folder does not count; the temporary is gone.
        EXPECT_TRUE(entries(folder_).isEmpty()) << c.target;
    }
}
