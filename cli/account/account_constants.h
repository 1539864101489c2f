// Fixed values that kyo-cli shares with the Kyo app, kyo-server and the
// account service. None of them may change once released: stored ids,
// owner records and keyring entries are found by them.
#pragma once

namespace kyo::account {

// The access endpoint used when KYO_ACCESS_ENDPOINT is not set.
inline constexpr const char *defaultAccessEndpoint = "https://account.kyo.app/access/v1";

// Derived installation ids: version 5 UUIDs of this namespace over the prefix
// (23 ASCII characters ending in ":"), the machine id, "/" and the user id.
inline constexpr const char *installationIdPrefix = "kyo-installation-id-v1:";
inline constexpr const char *installationIdNamespace = "5d0b8c8e-3f1a-4c52-9e57-1b2f6a3c9d41";

// The five-character version prefix of every person credential, and the
// four-character prefix of the credential ids the account service issues.
inline constexpr const char *personCredentialPrefix = "kyp1.";
inline constexpr const char *personCredentialIdPrefix = "kpc_";

// Hashed in front of a credential to make its owner tag (31 bytes).
inline constexpr const char *credentialOwnerLabel = "kyo person credential owner v1\n";

// The secret-service schema of the person credential: the organisation domain
// (kyo.app) in reverse order, then ".Kyo.PersonCredential".
inline constexpr const char *personCredentialSchema = "app.kyo.Kyo.PersonCredential";
inline constexpr const char *personCredentialService = "Kyo/PersonCredential";
inline constexpr const char *personCredentialLabel = "Kyo person credential";

} // namespace kyo::account
