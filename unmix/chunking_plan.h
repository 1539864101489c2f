// Quality profile, chunk length, hop and CUDA-graph choice of one attempt.
#pragma once

#include <QString>
#include <QVariantMap>

struct ChunkingPlan {
    QString profile;
    double chunkSeconds = 6.0;
    double hopSeconds = 2.0;
    bool cudaGraph = false;
};

ChunkingPlan planChunking(const QVariantMap &runtimeConfig, const QVariantMap &runtimeDescription,
                          const QString &provider);
