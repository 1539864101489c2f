// Names that must not outlive the worker when it is ended by SIGTERM, SIGINT
// or SIGHUP: the handler removes every name held at that moment (or renames
// it back to where it came from, when held so), then ends the process by the
// same signal with its default action.
#pragma once

#include <QString>

// Installs the handler for those of the three signals that are not ignored;
// call once, early.
void installRemovalOnSignals();

// Holds one path for removal while it lives; empty paths are ignored.
class RemovalOnSignal {
public:
    RemovalOnSignal() = default;
    explicit RemovalOnSignal(const QString &path, const QString &restoreTo = QString()) { hold(path, restoreTo); }
    RemovalOnSignal(const RemovalOnSignal &) = delete;
    RemovalOnSignal &operator=(const RemovalOnSignal &) = delete;
    ~RemovalOnSignal() { release(); }
    // Holds path (releasing an earlier one); false when every slot is taken.
    // With restoreTo, the handler renames path to restoreTo instead.
    bool hold(const QString &path, const QString &restoreTo = QString());
    // Stops holding the path; the file itself is left as it is.
    void release();

private:
    int slot_ = -1;
};
