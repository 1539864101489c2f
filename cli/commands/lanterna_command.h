// The media-server texts of kyo api lanterna.
#pragma once

#include <QString>

namespace kyo {

// The status column of a media server, by its status word.
QString lanternaStatusText(const QString &status);

} // namespace kyo
