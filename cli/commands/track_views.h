// Audio and subtitle track lists, and the choice a waiting job asks for.
#pragma once

#include <QJsonArray>
#include <QJsonObject>

namespace kyo {

// Lists on outputStream without a flush.
void renderSubtitleTracks(const QJsonArray &tracks);
void renderAudioTracks(const QJsonObject &holder);
// Lists on outputStream, the instruction on errorStream, both flushed.
void renderSubtitleFileChoice(const QJsonObject &job);
void renderTrackChoice(const QJsonObject &job);

} // namespace kyo
