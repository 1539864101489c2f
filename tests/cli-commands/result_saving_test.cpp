/*
 * Tests how a finished job's result is named and saved in the current folder. The result_naming
 * helpers split a name into stem and language or kind suffixes, read a Content-Disposition header,
 * clean a server-supplied name and guess a fallback from the body. saveJobResult picks the job's
 * result_file_name first, then the header, then the job id. It numbers the name before its
 * suffixes when it is taken, and replaces an explicit output path whole. It writes nothing when
 * the job's result_path already is that file. The fixture moves every saving test into a fresh
 * temporary folder so relative names land there.
 */
#include "commands/job_result_saving.h"
#include "frontend/api_request.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kyo;

namespace {

// Lists hidden files too, sorted by name, so a saved dot-file or stray variant would show up in
// the comparisons.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A failed ASSERT here leaves only this helper, not the calling test, so later checks still run
// and report their own failures.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // A missing file reads as a marker rather than as empty bytes, so a missing file never
    // compares equal to an empty result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A successful reply; the header is left empty unless a test supplies one.
ApiResponse answer(const QByteArray &body, const QByteArray &disposition = {})
{
    ApiResponse response;
    response.status = 200;
    response.body = body;
    response.contentDisposition = disposition;
    return response;
}

// Runs each test inside a fresh current folder.
class ResultSaving : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The current folder is shared by the whole process, so it is saved here and restored in
        // TearDown before the temporary folder is removed.
        previous_ = QDir::currentPath();
        ASSERT_TRUE(folder_.isValid());
        QDir::setCurrent(folder_.path());
    }
    void TearDown() override { QDir::setCurrent(previous_); }
    QString path(const QString &name) const { return folder_.filePath(name); }

    // Removed when the fixture is destroyed, which happens after TearDown has already left the
    // folder.
    QTemporaryDir folder_;
    QString previous_;
};

} // namespace

TEST(ResultNaming, SplitsStemFromLanguageAndKindSuffixes)
{
    const struct {
        const char *name, *stem, *suffix;
    } cases[] = {
        {"Movie.en.srt", "Movie", ".en.srt"},
        {"My.Show.S01E02.pt-BR.forced.srt", "My.Show.S01E02", ".pt-BR.forced.srt"},
        {"Movie.Forced.srt", "Movie.Forced", ".srt"},
        {"Movie.xq.srt", "Movie.xq", ".srt"},
        {"Film.deu.sdh.srt", "Film", ".deu.sdh.srt"},
        {"plain", "plain", ""},
        {"en.srt", "en", ".srt"},
    };
    for (const auto &c : cases) {
        const auto [stem, suffix] = result_naming::splitStemAndSuffix(QString::fromUtf8(c.name));
        EXPECT_EQ(stem, QString::fromUtf8(c.stem)) << c.name;
        EXPECT_EQ(suffix, QString::fromUtf8(c.suffix)) << c.name;
    }
}

TEST(ResultNaming, ReadsContentDispositionExtendedNameFirst)
{
    // The percent-encoded UTF-8 extended name wins over the plain one, whatever the case of the
    // parameter name. An unquoted plain name yields nothing.
    EXPECT_EQ(result_naming::contentDispositionFileName("attachment; filename*=UTF-8''Caf%C3%A9%20Noir.en.srt"),
              QString::fromUtf8("Café Noir.en.srt"));
    EXPECT_EQ(result_naming::contentDispositionFileName(
                  "attachment; filename=\"plain.srt\"; FILENAME*=utf-8''wide%20name.srt"),
              QStringLiteral("wide name.srt"));
    EXPECT_EQ(result_naming::contentDispositionFileName("attachment; filename=\"Quoted Name.vtt\""),
              QStringLiteral("Quoted Name.vtt"));
    EXPECT_EQ(result_naming::contentDispositionFileName("attachment; filename=bare.srt"), QString());
}

TEST(ResultNaming, CleansServerNamesToOneFileOfThisFolder)
{
    const struct {
        const char *proposed, *cleaned;
    } cases[] = {
        {"../../etc/Movie.srt", "Movie.srt"},
        {".hidden.srt", "hidden.srt"},
        {"...", ""},
        {"..", ""},
        {"a\\b:c?.srt", "a_b_c_.srt"},
        {"  spaced.srt  ", "spaced.srt"},
        {"evil\u202Egnp.srt", "evilgnp.srt"},
        {"bell\x07\xC2\x9B" "31m.srt", "bell_31m.srt"},
        {"tab\there.srt", "tab_here.srt"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(result_naming::cleanedFileName(QString::fromUtf8(c.proposed)), QString::fromUtf8(c.cleaned))
            << c.proposed;
}

TEST(ResultNaming, GuessesTheExtensionFromTheBody)
{
    // Leading whitespace before { or [ means JSON, and a byte-order mark or blank lines before
    // WEBVTT means WebVTT. Anything else is taken as SRT. A job id with path parts keeps only its
    // last part.
    EXPECT_EQ(result_naming::fallbackFileName("job-1", "  \n{\"a\":1}"), QStringLiteral("job-1.json"));
    EXPECT_EQ(result_naming::fallbackFileName("job-1", "[1]"), QStringLiteral("job-1.json"));
    EXPECT_EQ(result_naming::fallbackFileName("job-1", "\xEF\xBB\xBF\n\nWEBVTT\n"), QStringLiteral("job-1.vtt"));
    EXPECT_EQ(result_naming::fallbackFileName("job-1", "1\n00:00"), QStringLiteral("job-1.srt"));
    EXPECT_EQ(result_naming::fallbackFileName("../job/2", "1"), QStringLiteral("2.srt"));
}

TEST_F(ResultSaving, NumbersTakenNamesBeforeTheSuffixes)
{
    writeFile(path("Movie.en.srt"), "one");
    // Both the plain name and number 2 are taken, so number 3 is used, placed before .en.srt; the
    // existing files keep their contents.
    writeFile(path("Movie (2).en.srt"), "two");
    QString saved;
    QJsonObject job{{"result_file_name", "Movie.en.srt"}};
    EXPECT_EQ(saveJobResult("job-1", answer("three"), job, QString(), &saved), 0);
    EXPECT_EQ(saved, path("Movie (3).en.srt"));
    EXPECT_EQ(contents(saved), "three");
    EXPECT_EQ(contents(path("Movie.en.srt")), "one");
    EXPECT_EQ(entries(folder_.path()), QStringList({"Movie (2).en.srt", "Movie (3).en.srt", "Movie.en.srt"}));
}

TEST_F(ResultSaving, JobNameComesBeforeTheHeaderAndTheHeaderBeforeTheJobId)
{
    QString saved;
    const QByteArray disposition = "attachment; filename=\"Header.fr.srt\"";
    EXPECT_EQ(saveJobResult("job-1", answer("a", disposition), QJsonObject{{"result_file_name", "Job.de.srt"}},
                            QString(), &saved),
              0);
    EXPECT_EQ(saved, path("Job.de.srt"));
    // A non-string result_file_name is ignored, so the header name is used.
    EXPECT_EQ(saveJobResult("job-1", answer("b", disposition), QJsonObject{{"result_file_name", 7}}, QString(),
                            &saved),
              0);
    EXPECT_EQ(saved, path("Header.fr.srt"));
    // The job's name cleans to empty and there is no header, so the job id is used with an
    // extension guessed from the body.
    EXPECT_EQ(saveJobResult("job-1", answer("WEBVTT\n"), QJsonObject{{"result_file_name", "/.."}}, QString(),
                            &saved),
              0);
    EXPECT_EQ(saved, path("job-1.vtt"));
}

TEST_F(ResultSaving, OutputPathIsReplacedWhole)
{
    writeFile(path("out.srt"), "an older and longer result");
    QString saved;
    // An explicit output path is truncated and rewritten rather than numbered, so the older,
    // longer text leaves no tail.
    EXPECT_EQ(saveJobResult("job-1", answer("new"), {}, QStringLiteral("out.srt"), &saved), 0);
    EXPECT_EQ(saved, path("out.srt"));
    EXPECT_EQ(contents(path("out.srt")), "new");
    EXPECT_EQ(entries(folder_.path()), QStringList({"out.srt"}));
}

TEST_F(ResultSaving, OutputPathInAMissingFolderFails)
{
    // Exit status 7 is expected, and the missing folder must not be created along the way.
    EXPECT_EQ(saveJobResult("job-1", answer("new"), {}, QStringLiteral("missing/out.srt")), 7);
    EXPECT_FALSE(QDir(path("missing")).exists());
}

TEST_F(ResultSaving, ResultAlreadyStoredByTheServerIsNotWrittenAgain)
{
    writeFile(path("Movie.en.srt"), "same");
    QString saved;
    QJsonObject job{{"result_file_name", "Movie.en.srt"}, {"result_path", path("Movie.en.srt")}};
    // result_path points at the very file the name would take, with the same bytes, so nothing new
    // is written and that path is reported.
    EXPECT_EQ(saveJobResult("job-1", answer("same"), job, QString(), &saved), 0);
    EXPECT_EQ(saved, path("Movie.en.srt"));
    EXPECT_EQ(entries(folder_.path()), QStringList({"Movie.en.srt"}));

    // The same file reached through a hard link elsewhere counts too.
    QTemporaryDir elsewhere;
    const QString linked = elsewhere.filePath("stored.srt");
    // The hard link makes a second path to the same file, so the check goes by file identity, not
    // by path text.
    ASSERT_EQ(::link(QFile::encodeName(path("Movie.en.srt")).constData(), QFile::encodeName(linked).constData()),
              0);
    job.insert("result_path", linked);
    EXPECT_EQ(saveJobResult("job-1", answer("same"), job, QString(), &saved), 0);
    EXPECT_EQ(entries(folder_.path()), QStringList({"Movie.en.srt"}));
}

TEST_F(ResultSaving, AFifoUnderTheNameIsNeverTakenForTheStoredResult)
{
    // A FIFO has size 0 like an empty result: it is not the stored file.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("Movie.en.srt")).constData(), 0666), 0);
    QString saved;
    QJsonObject job{{"result_file_name", "Movie.en.srt"}, {"result_path", path("Movie.en.srt")}};
    EXPECT_EQ(saveJobResult("job-1", answer(""), job, QString(), &saved), 0);
    ASSERT_EQ(saved, path("Movie (2).en.srt")); // (reading the FIFO would wait for a writer)
    EXPECT_TRUE(QFileInfo(saved).isFile());
}

TEST_F(ResultSaving, SameNameAndSizeOfAnotherFileGetsANumberedVariant)
{
    writeFile(path("Movie.en.srt"), "same");
    // A copy with the same name and size that is a different file still counts as taken.
    QTemporaryDir elsewhere;
    writeFile(elsewhere.filePath("Movie.en.srt"), "same");
    QString saved;
    QJsonObject job{{"result_file_name", "Movie.en.srt"}, {"result_path", elsewhere.filePath("Movie.en.srt")}};
    EXPECT_EQ(saveJobResult("job-1", answer("same"), job, QString(), &saved), 0);
    EXPECT_EQ(saved, path("Movie (2).en.srt"));
}
