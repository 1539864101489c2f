// The messages of a relayed line that still wait for their answer. Answers
// are matched by their id's comparison key (RequestId), so a batch of many
// requests answered in any order costs one look-up per answer.
#pragma once

#include "mcp/request_id.h"

#include <QHash>
#include <QList>

namespace KyoCliMcp {

// A message of a relayed line that is owed an answer, by its id.
struct Owed {
    RequestId id;
};

class AwaitedIds {
public:
    // What was sent, in order (a batch may repeat an id).
    void reset(const QList<Owed> &sent);
    // Takes one waiting answer of that id; false when none waits.
    bool take(const RequestId &id);
    // Whether the id was among those sent, answered or not.
    bool wasSent(const RequestId &id) const;
    bool isEmpty() const { return left == 0; }
    void clear();

private:
    struct Count {
        qsizetype sent = 0;
        qsizetype waiting = 0;
    };
    QList<Owed> owed;
    QHash<RequestId, Count> counts;
    qsizetype left = 0;
};

} // namespace KyoCliMcp
