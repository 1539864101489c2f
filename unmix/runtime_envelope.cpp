/*
 * Searches runtime roots for envelope manifests and takes the first whose provider, library folder
 * and required libraries all check out. A required runtime id first searches that id's object
 * folder under each root, then the roots themselves. loadRuntimeOnnxRuntime uses such an envelope
 * to dlopen the ONNX Runtime core, fetch its API table for kOrtApiVersion and store it in the
 * process-wide state that LoadedOnnxRuntime returns. Problems found on the way are collected as
 * text lines for the caller's message.
 */
#include "runtime_envelope.h"

#include <onnxruntime_cxx_api.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <dlfcn.h>

#include <algorithm>

namespace {

// Written only by loadRuntimeOnnxRuntime after every step of the load has succeeded.
LoadedOnnxRuntimeState g_loaded;

const char kManifestName[] = "runtime-manifest.json";
const char kCudaProviderLibrary[] = "libonnxruntime_providers_cuda.so";
const char kCudaExecutionProvider[] = "CUDAExecutionProvider";
// Each must match at least one file in the envelope's first library folder, or the envelope is
// rejected.
const char *const kRequiredPatterns[] = {
    "libonnxruntime.so.*", "libonnxruntime_providers_shared.so", "libcudnn.so.*",
    "libcublas.so.*",      "libcudart.so.*",
};

QStringList matchingFiles(const QString &folder, const QString &pattern)
{
    QDir dir(folder);
    // Without QDir::CaseSensitive the name filters ignore letter case. Only
    // regular files and links to them count: a dangling link or a FIFO is no
    // library.
    QStringList names;
    const QFileInfoList entries =
        dir.entryInfoList(QStringList{pattern}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.isFile())
            names.append(entry.fileName());
    }
    return names;
}

// A trimmed string, or empty when the key is missing or its value is not a string.
QString textMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

// Every manifest below a start folder, the folder itself included, in sorted
// order; hidden folders and links to folders are not entered.
void collectManifests(const QString &folder, QStringList &out)
{
    QDir dir(folder);
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &file : files) {
        // The manifest name is matched without regard to letter case.
        if (file.fileName().compare(QLatin1String(kManifestName), Qt::CaseInsensitive) == 0)
            out.append(file.filePath());
    }
    const QFileInfoList dirs = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &sub : dirs) {
        if (sub.isSymLink() || sub.fileName().startsWith(QLatin1Char('.')))
            continue;
        collectManifests(sub.filePath(), out);
    }
}

} // namespace

const LoadedOnnxRuntimeState &LoadedOnnxRuntime() { return g_loaded; }

QString shortestMatchingFile(const QString &folder, const QString &pattern)
{
    QStringList names = matchingFiles(folder, pattern);
    if (names.isEmpty())
        return QString();
    // Shortest name first, then name order, so of libcudart.so.N and libcudart.so.N.M the first is
    // chosen.
    std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    });
    return QDir(folder).filePath(names.first());
}

// The hex SHA-256 of the trimmed id, placed under objects/ in a folder named by its first two hex
// digits. The root is used untrimmed. Empty when the id or root is blank.
QString runtimeObjectPath(const QString &root, const QString &runtimeId)
{
    const QString id = runtimeId.trimmed();
    if (id.isEmpty() || root.trimmed().isEmpty())
        return QString();
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex());
    return root + QLatin1Char('/') + QStringLiteral("objects/%1/%2").arg(digest.left(2), digest);
}

// Returns the first usable envelope in search order; an envelope with empty providerLibrary means
// none was found. With a required id but no roots, nothing is searched.
RuntimeEnvelope findRuntimeEnvelope(const QString &requiredRuntimeId, const QStringList &roots,
                                    QStringList *unusable)
{
    const QString required = requiredRuntimeId.trimmed();
    QStringList starts;
    if (!required.isEmpty()) {
        if (roots.isEmpty())
            return RuntimeEnvelope();
        for (const QString &root : roots) {
            const QString object = runtimeObjectPath(root, required);
            // Object folders come before the plain roots, so a matching envelope in its object
            // folder is found first.
            if (!object.isEmpty() && QFileInfo(object).isDir())
                starts.append(object);
        }
    }
    for (const QString &root : roots) {
        if (!root.trimmed().isEmpty() && QFileInfo(root).isDir())
            starts.append(root);
    }

    auto reject = [unusable](const QString &line) {
        if (unusable)
            unusable->append(line);
    };

    // The object folders lie below their roots, so their manifests turn up again in the root
    // search; clean paths let each be examined once.
    QSet<QString> examined;
    for (const QString &start : starts) {
        QStringList manifests;
        collectManifests(start, manifests);
        for (const QString &found : manifests) {
            const QString manifestPath = QDir::cleanPath(found);
            if (examined.contains(manifestPath))
                continue;
            examined.insert(manifestPath);

            const QString envelopeRoot = QFileInfo(manifestPath).absolutePath();
            QFile file(manifestPath);
            // An unreadable manifest is skipped without a rejection line.
            if (!file.open(QIODevice::ReadOnly))
                continue;
            // Text that is not a JSON object gives an empty object, so runtime_id and provider
            // read as empty.
            const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
            file.close();

            const QString runtimeId = textMember(manifest, "runtime_id");
            // Envelopes of another id are skipped silently; they are not unusable, only not
            // wanted.
            if (!required.isEmpty() && runtimeId != required)
                continue;

            const QString provider = textMember(manifest, "provider");
            const QString providerKey = provider.toLower();
            // Only cuda and tensorrt, in any case, are accepted, and both are served by the CUDA
            // execution provider set below.
            if (providerKey != QLatin1String("cuda") && providerKey != QLatin1String("tensorrt")) {
                reject(QStringLiteral("%1: provider '%2' has no in-process execution provider")
                           .arg(runtimeId, provider));
                continue;
            }

            QStringList libraryDirs;
            const QJsonArray paths = manifest.value(QLatin1String("library_paths")).toArray();
            for (const QJsonValue &entry : paths) {
                if (!entry.isString())
                    continue;
                const QString path = entry.toString().trimmed();
                if (path.isEmpty())
                    continue;
                // Relative entries resolve against the manifest's folder; entries that are not
                // existing folders are dropped.
                const QString full = QDir::isAbsolutePath(path) ? path : QDir(envelopeRoot).filePath(path);
                if (QFileInfo(full).isDir())
                    libraryDirs.append(full);
            }
            // A lib folder beside the manifest is used only when no listed path exists.
            if (libraryDirs.isEmpty()) {
                const QString lib = QDir(envelopeRoot).filePath(QStringLiteral("lib"));
                if (QFileInfo(lib).isDir())
                    libraryDirs.append(lib);
            }
            if (libraryDirs.isEmpty()) {
                reject(QStringLiteral("%1: no library directory").arg(runtimeId));
                continue;
            }

            // Only the first library folder is checked for the provider and the required
            // libraries, and it is where the core is looked for on load.
            const QString firstDir = libraryDirs.first();
            const QString providerLibrary = QDir(firstDir).filePath(QLatin1String(kCudaProviderLibrary));
            if (!QFileInfo::exists(providerLibrary)) {
                reject(QStringLiteral("%1: missing %2").arg(runtimeId, QLatin1String(kCudaProviderLibrary)));
                continue;
            }

            QString reason;
            for (const char *pattern : kRequiredPatterns) {
                if (matchingFiles(firstDir, QLatin1String(pattern)).isEmpty()) {
                    reason = QStringLiteral("missing %1").arg(QLatin1String(pattern));
                    break;
                }
            }
            if (!reason.isEmpty()) {
                // Missing libraries are both logged and returned to the caller.
                qWarning().noquote() << QStringLiteral("unmix: skipping runtime envelope %1 - %2")
                                            .arg(QDir::toNativeSeparators(envelopeRoot), reason);
                reject(QStringLiteral("%1: %2").arg(runtimeId, reason));
                continue;
            }

            RuntimeEnvelope envelope;
            envelope.root = envelopeRoot;
            envelope.runtimeId = runtimeId;
            envelope.providerLibrary = providerLibrary;
            envelope.executionProvider = QLatin1String(kCudaExecutionProvider);
            // May be empty only if the folder changed since the check above, as libcudart.so.* was
            // just required.
            envelope.cudaRuntimeLibrary = shortestMatchingFile(firstDir, QStringLiteral("libcudart.so.*"));
            envelope.libraryDirs = libraryDirs;
            return envelope;
        }
    }
    return RuntimeEnvelope();
}

// One entry per root, joined by " | ": "missing" when the root is no folder, "present" when the id
// is blank, else whether the id's object folder exists.
QString describeRuntimeRoots(const QStringList &roots, const QString &runtimeId)
{
    if (roots.isEmpty())
        return QStringLiteral("no runtime roots");
    QStringList entries;
    for (const QString &root : roots) {
        QString detail;
        const QString object = runtimeObjectPath(root, runtimeId);
        if (!QFileInfo(root).isDir()) {
            detail = QStringLiteral("missing");
        } else if (object.isEmpty()) {
            detail = QStringLiteral("present");
        } else {
            const QString digest = QFileInfo(object).fileName();
            detail = QStringLiteral("%1 %2").arg(
                QFileInfo(object).isDir() ? QStringLiteral("has") : QStringLiteral("no"),
                QStringLiteral("objects/%1/%2").arg(digest.left(2), digest));
        }
        entries.append(QStringLiteral("%1 [%2]").arg(QDir::toNativeSeparators(root), detail));
    }
    return entries.join(QStringLiteral(" | "));
}

// Searches runtimeDir alone with no required id. On failure, error gets the reason and the
// function returns false.
bool loadRuntimeOnnxRuntime(const QString &runtimeDir, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };

    QStringList unusable;
    const RuntimeEnvelope envelope = findRuntimeEnvelope(QString(), QStringList{runtimeDir}, &unusable);
    if (envelope.providerLibrary.isEmpty()) {
        // No rejection lines means no manifest of a supported kind was found at all.
        if (unusable.isEmpty())
            return fail(QStringLiteral("no separation GPU runtime in %1").arg(runtimeDir));
        return fail(QStringLiteral("the separation GPU runtime is not usable: %1")
                        .arg(unusable.join(QStringLiteral("; "))));
    }

    // The shortest name picks the least-versioned file, such as a soname link, over fully
    // versioned ones.
    const QString core = shortestMatchingFile(envelope.libraryDirs.first(), QStringLiteral("libonnxruntime.so.*"));
    if (core.isEmpty())
        return fail(QStringLiteral("the separation GPU runtime has no ONNX Runtime core"));

    // Links are resolved so the recorded path names the real file; an empty result falls back to
    // the matched path.
    const QString canonical = QFileInfo(core).canonicalFilePath();
    // RTLD_GLOBAL makes the core's symbols available for resolving libraries loaded after it.
    void *handle = dlopen(QFile::encodeName(canonical.isEmpty() ? core : canonical).constData(),
                          RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char *why = dlerror();
        return fail(QStringLiteral("could not load the runtime's ONNX Runtime: %1")
                        .arg(QString::fromLocal8Bit(why ? why : "")));
    }
    // The library stays loaded for the rest of the process, also on failure.

    const QString unsupported = QStringLiteral("the runtime's ONNX Runtime %1 does not offer API %2");
    using GetApiBaseFn = const OrtApiBase *(ORT_API_CALL *)();
    // OrtGetApiBase is the core's exported entry point; its absence gives the "(unknown)" version
    // message.
    auto getApiBase = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase *apiBase = getApiBase ? getApiBase() : nullptr;
    if (!apiBase)
        return fail(unsupported.arg(QStringLiteral("(unknown)"), QString::number(kOrtApiVersion)));

    // A null table means this core does not offer the requested API version.
    const OrtApi *api = apiBase->GetApi(kOrtApiVersion);
    const char *versionText = apiBase->GetVersionString ? apiBase->GetVersionString() : nullptr;
    const QString version = versionText ? QString::fromLatin1(versionText) : QString();
    if (!api)
        return fail(unsupported.arg(version.isEmpty() ? QStringLiteral("(unknown)") : version,
                                    QString::number(kOrtApiVersion)));

    // ONNX Runtime's own wrapper types use this table from now on.
    Ort::InitApi(api);
    g_loaded.apiBase = apiBase;
    g_loaded.api = api;
    g_loaded.libraryPath = canonical;
    qInfo().noquote() << QStringLiteral("unmix: loaded ONNX Runtime %1 from the runtime (%2)")
                             .arg(version, canonical);
    // Success clears any text the caller left in error.
    if (error && !error->isEmpty())
        error->clear();
    return true;
}
