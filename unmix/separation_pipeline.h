// One separation attempt: bundle, session, decode, batched mask inference,
// resynthesis and encode.
#pragma once

#include "separation_records.h"

#include <QString>

struct AudioSettings {
    int sampleRate = 44100;
    int nFft = 2048;
    int hopLength = 512;
    bool spectrogramNormalized = true;
    int bins() const { return nFft / 2 + 1; }
};

AudioSettings readAudioSettings(const QVariantMap &runtimeDescription);
// Empty when usable, else the reason.
QString checkAudioSettings(const AudioSettings &settings);

int intraOpThreadCount(unsigned hardwareThreads);

// Empty when the workspace is an existing folder, else the reason.
QString workspaceProblem(const QString &workspace);
// inputFormat: the format ffmpeg is told the source has ("-f"); empty leaves
// the choice to ffmpeg.
QStringList decodeArguments(const QString &inputFormat, const QString &source, int audioStreamIndex, int channels,
                            int sampleRate, const QString &decodedPath, bool mpegStream);
// True for an ffmpeg input format whose file names other files that ffmpeg
// then opens by name: such a source is refused.
bool isPlaylistFormat(const QString &format);
QStringList encodeArguments(const QString &rawVocals, int sampleRate, int channels, const QString &wavPath);

SeparationResult cancelSeparation(SeparationResult &result);
SeparationResult isolateVocalsBody(const KyoAudioSeparatorA::Options &request);
