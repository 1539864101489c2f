// Files that a save owns for a moment (a temporary file, a claimed name, a
// downloaded body that could not be made nameless): while one is held, an
// interrupt, termination, hang-up or quit removes it before the signal ends
// the process the way it would have without kyo-cli's handler.
#pragma once

#include <QByteArray>

namespace kyo {

enum class LeftoverSlot {
    ResultTemporary, // the temporary file of a save under a chosen name
    ClaimSource,     // a file about to be renamed onto its claimed name...
    ClaimTarget,     // ...and that claim, removed only while the source is still there
    Download,        // a downloaded body's named temporary file
};

// Holds path in slot (replacing what the slot held) and makes sure the
// handler is in place.
void holdLeftover(LeftoverSlot slot, const QByteArray &path);
// Forgets the slot's path; once no slot holds one, the signals get their
// previous actions back.
void releaseLeftover(LeftoverSlot slot);

// Holds back those four signals for its lifetime, in whichever thread they
// arrive: work that cannot be tracked by path (a file Qt names itself)
// checks pending() between steps and cleans up; a signal that came is acted
// on (leftovers removed, the process ended) when the object ends.
class LeftoverSignalsHeld
{
public:
    LeftoverSignalsHeld();
    ~LeftoverSignalsHeld();
    LeftoverSignalsHeld(const LeftoverSignalsHeld &) = delete;
    LeftoverSignalsHeld &operator=(const LeftoverSignalsHeld &) = delete;
    // Whether one of the signals arrived meanwhile.
    bool pending() const;
};

} // namespace kyo
