/*
 * Reads, stores and deletes keyring entries through libsecret. Client opens libsecret with dlopen
 * and binds it symbol by symbol on first use, so the program runs without linking it. Each public
 * call scopes its entry to the isolated profile, then hands a lambda to boundedCall. boundedCall
 * runs the lambda on a detached thread against the one shared Client and waits on a State until
 * the thread signals or the time-out passes. The callInFlight flag lets only one such call run per
 * process. findItems serves read and remove, while storeItem refuses to write whenever a match or
 * the default collection is locked.
 */
#include "account/secret_service.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>

namespace kyo::KyoSecretService {

namespace {

// The parts of the GLib and libsecret ABI this module uses.
struct GError {
    quint32 domain;
    int code;
    char *message;
};
struct GList {
    void *data;
    GList *next;
    GList *prev;
};
struct SecretSchemaAttribute {
    const char *name;
    int type; // 0: string
};
struct SecretSchema {
    const char *name;
    int flags;
    SecretSchemaAttribute attributes[32];
    int reserved;
    void *reserved1, *reserved2, *reserved3, *reserved4, *reserved5, *reserved6, *reserved7;
};
// Bit values taken by libsecret's search; only these two are ever passed, so a search never asks
// to unlock anything and locked matches come back locked.
constexpr int secretSearchAll = 1 << 1;
constexpr int secretSearchLoadSecrets = 1 << 3;

using StoreSync = int (*)(const SecretSchema *, const char *, const char *, const char *, void *, GError **, ...);
using ErrorFree = void (*)(GError *);
using ServiceGetSync = void *(*)(int, void *, GError **);
using CollectionForAliasSync = void *(*)(void *, const char *, int, void *, GError **);
using GetLocked = int (*)(void *);
using ObjectUnref = void (*)(void *);
using ServiceSearchSync = GList *(*)(void *, const SecretSchema *, void *, int, void *, GError **);
using ItemGetSecret = void *(*)(void *);
using ValueGetText = const char *(*)(void *);
using ValueUnref = void (*)(void *);
using ItemDeleteSync = int (*)(void *, void *, GError **);
using HashFunc = unsigned (*)(const void *);
using EqualFunc = int (*)(const void *, const void *);
using HashTableNew = void *(*)(HashFunc, EqualFunc);
using HashTableInsert = int (*)(void *, void *, void *);
using HashTableUnref = void (*)(void *);
using ListFreeFull = void (*)(GList *, void (*)(void *));

// The loaded library; one per process, never unloaded.
struct Client {
    const char *libraryName = "libsecret-1.so.0";
    // Guards loadTried and loaded so that concurrent first callers open the library only once.
    std::mutex lock;
    // Set on the first attempt whether or not it succeeds, so a failed dlopen or a missing symbol
    // is never retried in this process.
    bool loadTried = false;
    bool loaded = false;
    StoreSync secret_password_store_sync = nullptr;
    ErrorFree g_error_free = nullptr;
    ServiceGetSync secret_service_get_sync = nullptr;
    CollectionForAliasSync secret_collection_for_alias_sync = nullptr;
    GetLocked secret_collection_get_locked = nullptr;
    ObjectUnref g_object_unref = nullptr;
    ServiceSearchSync secret_service_search_sync = nullptr;
    GetLocked secret_item_get_locked = nullptr;
    ItemGetSecret secret_item_get_secret = nullptr;
    ValueGetText secret_value_get_text = nullptr;
    ValueUnref secret_value_unref = nullptr;
    ItemDeleteSync secret_item_delete_sync = nullptr;
    HashFunc g_str_hash = nullptr;
    EqualFunc g_str_equal = nullptr;
    HashTableNew g_hash_table_new = nullptr;
    HashTableInsert g_hash_table_insert = nullptr;
    HashTableUnref g_hash_table_unref = nullptr;
    ListFreeFull g_list_free_full = nullptr;

    // value holds the text of the first unlocked match whose text is non-empty; locked means at
    // least one match was locked and so was left unread and undeleted.
    struct Found {
        QByteArray value;
        bool locked = false;
        bool failed = false; // a reach, search or delete error
    };

    bool load();
};

template <typename Function>
bool bind(void *handle, const char *name, Function &slot)
{
    // dlsym returns an object pointer; casting it to a function-pointer type relies on the
    // conversion POSIX permits for dlsym results.
    slot = reinterpret_cast<Function>(::dlsym(handle, name));
    return slot != nullptr;
}

bool Client::load()
{
    std::lock_guard<std::mutex> guard(lock);
    if (loadTried)
        return loaded;
    loadTried = true;
    // RTLD_NOW resolves every symbol at open time, and RTLD_LOCAL keeps the library's symbols out
    // of the global namespace.
    void *handle = ::dlopen(QFile::encodeName(QString::fromLatin1(libraryName)).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    // The && chain stops at the first missing symbol, so loaded is true only when every pointer is
    // bound; earlier slots may be filled even when it is false.
    loaded = bind(handle, "secret_password_store_sync", secret_password_store_sync)
        && bind(handle, "g_error_free", g_error_free) && bind(handle, "secret_service_get_sync", secret_service_get_sync)
        && bind(handle, "secret_collection_for_alias_sync", secret_collection_for_alias_sync)
        && bind(handle, "secret_collection_get_locked", secret_collection_get_locked)
        && bind(handle, "g_object_unref", g_object_unref)
        && bind(handle, "secret_service_search_sync", secret_service_search_sync)
        && bind(handle, "secret_item_get_locked", secret_item_get_locked)
        && bind(handle, "secret_item_get_secret", secret_item_get_secret)
        && bind(handle, "secret_value_get_text", secret_value_get_text)
        && bind(handle, "secret_value_unref", secret_value_unref)
        && bind(handle, "secret_item_delete_sync", secret_item_delete_sync)
        && bind(handle, "g_str_hash", g_str_hash) && bind(handle, "g_str_equal", g_str_equal)
        && bind(handle, "g_hash_table_new", g_hash_table_new)
        && bind(handle, "g_hash_table_insert", g_hash_table_insert)
        && bind(handle, "g_hash_table_unref", g_hash_table_unref)
        && bind(handle, "g_list_free_full", g_list_free_full);
    return loaded;
}

// Creates the Client lazily under its own lock and hands out shared ownership, so a detached
// worker keeps it alive after its caller has stopped waiting.
std::shared_ptr<Client> sharedClient()
{
    static std::mutex holderLock;
    static std::shared_ptr<Client> client;
    std::lock_guard<std::mutex> guard(holderLock);
    if (!client)
        client = std::make_shared<Client>();
    return client;
}

// Set by boundedCall when it starts a worker and cleared by that worker when its operation
// returns, so a call that timed out still blocks new calls until it really ends.
std::atomic<bool> callInFlight{false};
// Makes couldNot warn at most once per process, whatever the verb.
std::atomic<bool> warned{false};

bool sessionBusNamed()
{
    // An unset or empty variable counts as no bus, and then no library is loaded and no thread is
    // started.
    return !qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty();
}

// Releases the error and writes the run's one "could not" warning.
void couldNot(Client &client, GError *error, const char *verb)
{
    // The error is freed on every path, including the later failures that print nothing.
    if (error)
        client.g_error_free(error);
    if (!warned.exchange(true))
        qWarning().noquote() << QStringLiteral("keyring: could not %1 the desktop keyring (said once per run)")
                                    .arg(QLatin1String(verb));
}

// The schema description and attribute table of one entry; the entry's
// bytes must outlive it.
struct Query {
    Client &client;
    SecretSchema schema{};
    // Made with g_hash_table_new, which installs no free functions, so the unref in the destructor
    // frees only the table, not the literal keys or the entry's bytes.
    void *attributes = nullptr;

    Query(Client &c, const Entry &entry) : client(c)
    {
        schema.name = entry.schema.constData();
        // Both attributes are string-typed; the slots after them stay zeroed by schema{} and so
        // end the list.
        schema.attributes[0] = {"service", 0};
        schema.attributes[1] = {"account", 0};
        attributes = client.g_hash_table_new(client.g_str_hash, client.g_str_equal);
        client.g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(entry.service.constData()));
        client.g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(entry.account.constData()));
    }
    ~Query() { client.g_hash_table_unref(attributes); }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;
};

// readSecret asks the search to load secrets; removeItems deletes each unlocked match. Locked
// matches are only counted, never read or deleted.
Client::Found findItems(Client &client, const Entry &entry, bool readSecret, bool removeItems)
{
    Client::Found found;
    GError *error = nullptr;
    void *service = client.secret_service_get_sync(0, nullptr, &error);
    // A reach error marks failure, but a service returned alongside it is still searched.
    if (error) {
        couldNot(client, error, "reach");
        found.failed = true;
    }
    if (!service) {
        found.failed = true;
        return found;
    }
    const Query query(client, entry);
    error = nullptr;
    GList *items = client.secret_service_search_sync(
        service, &query.schema, query.attributes, secretSearchAll | (readSecret ? secretSearchLoadSecrets : 0),
        nullptr, &error);
    if (error) {
        couldNot(client, error, "search");
        found.failed = true;
    }
    for (GList *node = items; node; node = node->next) {
        void *item = node->data;
        if (!item)
            continue;
        if (client.secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        // Once a value is held, later matches are not read; a match with missing or empty text
        // leaves value empty so the next match can fill it.
        if (readSecret && found.value.isEmpty()) {
            if (void *secret = client.secret_item_get_secret(item)) {
                if (const char *text = client.secret_value_get_text(secret))
                    found.value = QByteArray(text);
                client.secret_value_unref(secret);
            }
        }
        if (removeItems) {
            GError *deleteError = nullptr;
            // A delete fails when it returns false or sets an error; in the first case couldNot
            // receives a null error and only warns.
            if (!client.secret_item_delete_sync(item, nullptr, &deleteError) || deleteError) {
                couldNot(client, deleteError, "remove an entry from");
                found.failed = true;
            }
        }
    }
    // Each list element holds an item reference, released with g_object_unref as the list is
    // freed; the service reference is released last.
    if (items)
        client.g_list_free_full(items, client.g_object_unref);
    client.g_object_unref(service);
    return found;
}

bool storeItem(Client &client, const Entry &entry, const QByteArray &label, const QByteArray &value,
               const std::atomic<bool> &abandoned)
{
    // Any locked match makes the write fail before the default collection is looked up; this probe
    // neither reads nor deletes.
    if (findItems(client, entry, false, false).locked)
        return false;
    GError *error = nullptr;
    void *service = client.secret_service_get_sync(0, nullptr, &error);
    if (error)
        couldNot(client, error, "reach");
    if (!service)
        return false;
    error = nullptr;
    void *collection = client.secret_collection_for_alias_sync(service, "default", 0, nullptr, &error);
    if (error)
        couldNot(client, error, "find the default collection of");
    if (!collection) {
        client.g_object_unref(service);
        return false;
    }
    const bool locked = client.secret_collection_get_locked(collection);
    client.g_object_unref(collection);
    client.g_object_unref(service);
    // abandoned is checked at the last point before writing, so a caller that timed out during the
    // lock checks gets nothing stored; once the store call starts it runs to its end.
    if (locked || abandoned.load())
        return false;
    const Query query(client, entry);
    error = nullptr;
    // A null collection stores into the default one; the variadic list repeats service and account
    // as name/value pairs ended by nullptr.
    const int stored = client.secret_password_store_sync(&query.schema, nullptr, label.constData(), value.constData(),
                                                         nullptr, &error, "service", entry.service.constData(),
                                                         "account", entry.account.constData(), nullptr);
    if (error) {
        couldNot(client, error, "store an entry in");
        return false;
    }
    return stored != 0;
}

// Shared by the waiting caller and its worker through a shared_ptr, so it lives until both are
// done; abandoned is atomic because the worker reads it without the mutex.
template <typename Result>
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    bool ran = false;
    std::atomic<bool> abandoned{false};
    Result result{};
};

// Runs the operation on a detached thread and waits up to the time-out; true
// only when it ran and finished in time.
template <typename Result>
bool boundedCall(std::function<Result(Client &, const std::atomic<bool> &)> operation, Result &result, int timeoutMs)
{
    if (!sessionBusNamed())
        return false;
    bool expected = false;
    // Claims the single in-flight slot; while another call runs, even one abandoned after a
    // time-out, this one fails at once without waiting.
    if (!callInFlight.compare_exchange_strong(expected, true))
        return false;
    auto state = std::make_shared<State<Result>>();
    std::shared_ptr<Client> client = sharedClient();
    // Everything the worker uses is captured by value, since the caller's frame may be gone long
    // before the worker ends.
    std::thread([state, client, operation = std::move(operation)]() {
        Result outcome{};
        bool ran = false;
        // Loading runs on the worker, so a slow dlopen also falls under the time-out; ran stays
        // false when loading fails.
        if (client->load()) {
            outcome = operation(*client, state->abandoned);
            ran = true;
        }
        // The slot is freed before the result is published, so a caller woken below can start its
        // next call right away.
        callInFlight.exchange(false);
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->result = std::move(outcome);
            state->ran = ran;
            state->finished = true;
        }
        state->wake.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(state->mutex);
    // Negative time-outs clamp to zero: with timeoutMs -5 the deadline is now, and the call
    // succeeds only if the worker already finished.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    state->wake.wait_until(guard, deadline, [&] { return state->finished; });
    if (state->finished) {
        if (!state->ran)
            return false;
        result = std::move(state->result);
        return true;
    }
    // The worker keeps running; abandoned lets storeItem skip its write, and the late result is
    // dropped with the state when the worker ends.
    state->abandoned.store(true);
    qWarning().noquote() << QStringLiteral("keyring: no answer within %1 ms; Kyo carries on without the desktop keyring")
                                .arg(timeoutMs);
    return false;
}

QString isolatedProfileFolder()
{
    static std::once_flag once;
    static QString folder;
    // The variable is read once per process, and a relative path is resolved against the current
    // folder at that first call, so later folder changes do not move the scope.
    std::call_once(once, [] {
        const QString given = qEnvironmentVariable("KYO_ISOLATED_PROFILE_DIR").trimmed();
        if (!given.isEmpty())
            folder = QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(given)));
    });
    return folder;
}

} // namespace

Entry scopedEntry(const Entry &entry)
{
    const QString folder = isolatedProfileFolder();
    if (folder.isEmpty())
        return entry;
    Entry scoped = entry;
    // Only the first 16 hex characters of the folder's SHA-256 are kept; for service "s" the
    // result is "KyoIsolated-", those 16 characters, then "/s". Each isolated folder thus gets its
    // own prefix.
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    scoped.service = "KyoIsolated-" + digest + '/' + entry.service;
    return scoped;
}

bool isAvailable()
{
    // Loads the library on the calling thread with no time-out, but makes no bus call.
    if (!sessionBusNamed())
        return false;
    return sharedClient()->load();
}

QByteArray read(const Entry &entry, int timeoutMs, bool *answered)
{
    const Entry scoped = scopedEntry(entry);
    Client::Found found;
    // scoped is captured by copy, so findItems and its Query point into the worker's own Entry,
    // which stays valid after this function returns.
    const bool done = boundedCall<Client::Found>(
        [scoped](Client &client, const std::atomic<bool> &) { return findItems(client, scoped, true, false); },
        found, timeoutMs);
    // A value beside a locked duplicate still counts as an answer, a search with no matches
    // answers with empty bytes, and only locked matches give no answer.
    const bool gotAnswer = done && (!found.value.isEmpty() || !found.locked);
    if (answered)
        *answered = gotAnswer;
    return gotAnswer ? found.value : QByteArray();
}

bool write(const Entry &entry, const QByteArray &label, const QByteArray &value, int timeoutMs)
{
    const Entry scoped = scopedEntry(entry);
    bool stored = false;
    const bool done = boundedCall<bool>(
        [scoped, label, value](Client &client, const std::atomic<bool> &abandoned) {
            return storeItem(client, scoped, label, value, abandoned);
        },
        stored, timeoutMs);
    return done && stored;
}

bool remove(const Entry &entry, int timeoutMs)
{
    const Entry scoped = scopedEntry(entry);
    Client::Found found;
    const bool done = boundedCall<Client::Found>(
        [scoped](Client &client, const std::atomic<bool> &) { return findItems(client, scoped, false, true); },
        found, timeoutMs);
    // Locked matches stay in place, so this is false even when every unlocked match was deleted.
    return done && !found.locked && !found.failed;
}

} // namespace kyo::KyoSecretService
