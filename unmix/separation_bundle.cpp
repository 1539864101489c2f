/*
 * Turns a separation bundle path into a folder that holds model.onnx. A folder is returned
 * unchanged. A file that starts with the packed magic is refused. Any other file is read as a tar
 * stream, and only bundle.json, runtime.json and model.onnx are copied out of it, flattened into
 * one folder. prepareSeparationBundle first tries an unpacked folder beside the archive and reuses
 * it when the marker from bundleMarkerContent matches; if extracting there fails, it falls back to
 * a folder in the workspace.
 */
#include "separation_bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <array>
#include <vector>

namespace {

const char kPackedMagic[] = "DIZUZIZIR1\n";
const char kMarkerName[] = ".kyo-unmix-unpacked";
constexpr qint64 kCopyBuffer = 1048576;

// Matches only the last path component, so an entry inside any subfolder of the archive is
// selected by its file name alone.
bool isSelectedName(const QString &last)
{
    return last == QLatin1String("bundle.json") || last == QLatin1String("runtime.json") ||
           last == QLatin1String("model.onnx");
}

// Parses a tar numeric field: leading spaces are skipped and reading stops at the first non-octal
// byte, such as the NUL or space that ends the field. For example, "00000001750" gives 1000. The
// check before each digit keeps value * 8 within qint64.
qint64 readOctal(const char *field, int length)
{
    int i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    qint64 value = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (qint64(1) << 58))
            break; // absurd size; the copy will find the archive truncated
        value = value * 8 + (field[i] - '0');
    }
    return value;
}

} // namespace

// Both values change when the archive is replaced or rewritten, so a marker written for an older
// archive no longer compares equal.
QString bundleMarkerContent(const QString &archive)
{
    const QFileInfo info(archive);
    return QStringLiteral("ok\nsize=%1\nmtime=%2\n")
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch());
}

bool extractBundleArchive(const QString &archive, const QString &targetFolder, QString &error)
{
    QFile in(archive);
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open bundle: %1").arg(archive);
        return false;
    }
    QDir().mkpath(targetFolder);
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        std::array<char, 512> header{};
        // A short read means the stream ended without an end-of-archive block; the loop stops and
        // the model check below decides the outcome.
        if (in.read(header.data(), 512) != 512)
            break;
        bool allZero = true;
        for (char c : header) {
            if (c != 0) {
                allZero = false;
                break;
            }
        }
        if (allZero)
            break;

        int nameLength = 0;
        while (nameLength < 100 && header[nameLength] != 0)
            ++nameLength;
        const QString name = QString::fromUtf8(header.data(), nameLength);
        // The name (up to 100 bytes, not necessarily NUL-terminated), the size at offset 124 and
        // the type flag at offset 156 follow the ustar header layout.
        const qint64 size = readOctal(header.data() + 124, 12);
        // Entry data fills whole 512-byte blocks, so a size of 1000 pads to 1024.
        const qint64 padded = (size + 511) / 512 * 512;
        const char type = header[156];
        const QString last = name.section(QLatin1Char('/'), -1);
        // Only regular files (type '0', or NUL in older archives) with one of the three names are
        // taken, and never a name containing "..".
        const bool selected = (type == '0' || type == 0) && isSelectedName(last) &&
                              !name.contains(QLatin1String(".."));
        if (!selected) {
            if (!in.seek(in.pos() + padded))
                break;
            continue;
        }

        // Entries are flattened into the target folder, so a later entry with the same name
        // replaces an earlier one when it commits.
        const QString outPath = QDir(targetFolder).filePath(last);
        // QSaveFile writes to a temporary file, so a cancelled entry leaves any earlier file of
        // that name in place.
        QSaveFile out(outPath);
        if (!out.open(QIODevice::WriteOnly)) {
            error = QStringLiteral("cannot write %1").arg(outPath);
            return false;
        }
        qint64 left = size;
        while (left > 0) {
            const qint64 got = in.read(buffer.data(), std::min(left, kCopyBuffer));
            if (got <= 0) {
                out.cancelWriting();
                error = QStringLiteral("truncated bundle entry: %1").arg(last);
                return false;
            }
            if (out.write(buffer.data(), got) != got)
                break; // the commit below reports the failed write
            left -= got;
        }
        // Data is left over here only when a short write to the output broke the loop.
        if (left > 0) {
            out.cancelWriting();
            error = QStringLiteral("cannot finalize %1").arg(last);
            return false;
        }
        if (!out.commit()) {
            error = QStringLiteral("cannot finalize %1").arg(last);
            return false;
        }
        // Skips the padding after the data so that the next read lands on a header.
        if (!in.seek(in.pos() + (padded - size)))
            break;
    }
    // Success rests only on model.onnx being present in the target afterwards; the other two files
    // are not required.
    if (!QFileInfo::exists(QDir(targetFolder).filePath(QStringLiteral("model.onnx")))) {
        error = QStringLiteral("bundle does not contain model.onnx");
        return false;
    }
    return true;
}

QString prepareSeparationBundle(const QString &bundle, const QString &workspace, QString &error)
{
    const QFileInfo info(bundle);
    // A folder is taken to be unpacked already and is used in place.
    if (info.isDir())
        return bundle;
    if (!info.isFile()) {
        error = QStringLiteral("separation bundle not found: %1").arg(bundle);
        return QString();
    }

    QFile probe(bundle);
    if (probe.open(QIODevice::ReadOnly)) {
        // The magic's 11 characters are compared, without the string's terminating NUL.
        const QByteArray head = probe.read(11);
        if (head == QByteArray(kPackedMagic, 11)) {
            error = QStringLiteral("the separation worker needs the bundle unpacked by Kyo first");
            return QString();
        }
    }
    probe.close();

    // Every archive in the same folder shares this one unpacked folder, and the marker tells which
    // archive its contents came from.
    const QString unpacked = info.absolutePath() + QStringLiteral("/unpacked");
    const QString markerPath = QDir(unpacked).filePath(QLatin1String(kMarkerName));
    const QString expectedMarker = bundleMarkerContent(bundle);
    {
        QFile marker(markerPath);
        // Reuse needs both a marker for this exact archive and a model.onnx in the folder.
        if (marker.open(QIODevice::ReadOnly) &&
            QString::fromUtf8(marker.readAll()) == expectedMarker &&
            QFileInfo::exists(QDir(unpacked).filePath(QStringLiteral("model.onnx"))))
            return unpacked;
    }

    // A stale marker must not vouch for a half-unpacked folder.
    QFile::remove(markerPath);
    QString firstError;
    if (extractBundleArchive(bundle, unpacked, firstError)) {
        // The marker is written only after a successful extraction, so it never vouches for a
        // partial one.
        QSaveFile marker(markerPath);
        if (marker.open(QIODevice::WriteOnly)) {
            marker.write(expectedMarker.toUtf8());
            marker.commit();
        }
        error.clear();
        return unpacked;
    }

    // The workspace fallback gets no marker and is extracted again on every call.
    const QString fallback = QDir(workspace).filePath(QStringLiteral("unmix-bundle"));
    QString secondError;
    if (extractBundleArchive(bundle, fallback, secondError)) {
        error.clear();
        return fallback;
    }
    // The first attempt's error is reported unless it is empty.
    error = firstError.isEmpty() ? secondError : firstError;
    return QString();
}
