#include "account/person_credential_store.h"

#include <atomic>

namespace kyo {

namespace {
std::atomic<KyoPersonCredentialStore *> replacement{nullptr};
}

KyoPersonCredentialStore &KyoPersonCredentialStore::instance()
{
    if (KyoPersonCredentialStore *store = replacement.load())
        return *store;
    static KyoPersonCredentialStore store;
    return store;
}

void KyoPersonCredentialStore::setInstance(KyoPersonCredentialStore *store)
{
    replacement.store(store);
}

// This build keeps no person credential yet: every read finds none.
std::pair<QByteArray, quint64> KyoPersonCredentialStore::currentCredential()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {QByteArray(), changeCounter_};
}

bool KyoPersonCredentialStore::isUnanswered()
{
    return false;
}

int KyoPersonCredentialStore::readAgain()
{
    return 0;
}

void KyoPersonCredentialStore::forgetCredential()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++changeCounter_;
}

} // namespace kyo
