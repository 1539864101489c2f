// The store of this installation's person credential.
#pragma once

#include <QByteArray>

#include <mutex>
#include <utility>

namespace kyo {

class KyoPersonCredentialStore {
public:
    virtual ~KyoPersonCredentialStore() = default;

    // The process-wide store.
    static KyoPersonCredentialStore &instance();
    // Replaces the process-wide store (tests); nullptr restores the default.
    static void setInstance(KyoPersonCredentialStore *store);

    // The credential (empty when none is stored or readable) and the
    // store's change counter.
    virtual std::pair<QByteArray, quint64> currentCredential();
    // True when the last read found nothing because a store did not answer.
    virtual bool isUnanswered();
    // 0 nothing to do, 1 still no answer, 2 answered without a usable value,
    // 3 the credential is now known.
    virtual int readAgain();
    // Removes the credential from every store; never fails visibly.
    virtual void forgetCredential();

protected:
    std::mutex mutex_;
    quint64 changeCounter_ = 0;
};

} // namespace kyo
