// The account service's access endpoint: its base URL, whether it may be
// used, and which of its requests carry the person credential.
#pragma once

#include <QByteArray>
#include <QString>

#include "frontend/api_request.h"

namespace kyo {

// KYO_ACCESS_ENDPOINT trimmed, else the built-in default; no trailing "/".
QString accessEndpointUrl();

// Empty when requests may go to the endpoint; otherwise the sentence that
// says why not. https is required, http only on a loopback host.
QString accessEndpointProblem(const QString &url);

// The proof kind (0 to 7) of an access-endpoint request; kinds 1 to 6 carry
// the header X-Kyo-Person-Credential.
int accessCredentialPolicy(const QString &path, const QString &method);

// Whether a request of this kind carries the person credential.
inline bool policyCarriesCredential(int kind)
{
    return kind != 0 && kind != 7;
}

// Sends one request to the access endpoint's base URL followed by
// pathAndQuery, with key (an installation id, or empty) as Bearer value.
ApiResponse sendAccessRequest(const QString &method, const QString &pathAndQuery, const QByteArray &key,
                              const QByteArray &body = {}, const HeaderList &headers = {});

// Whether the answer to a revocation settles it: a 2xx with an empty or JSON
// body, or a refusal other than 408 and 429. Anything else stays owed.
bool revocationSettled(const ApiResponse &response);

} // namespace kyo
