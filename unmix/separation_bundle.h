// The separation bundle: a folder used as it is, or a tar archive whose three
// bundle files are unpacked beside it once and reused.
#pragma once

#include <QString>

QString prepareSeparationBundle(const QString &bundle, const QString &workspace, QString &error);
bool extractBundleArchive(const QString &archive, const QString &targetFolder, QString &error);

// Content of the marker left in a finished unpacked folder: it records the
// archive's size and modification time, so a changed archive is unpacked again.
QString bundleMarkerContent(const QString &archive);
