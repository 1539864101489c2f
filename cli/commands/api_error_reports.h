// Reports of failed API requests; each prints on errorStream (the raw body,
// where shown, on outputStream) and returns the exit status.
#pragma once

#include <QString>

namespace kyo {

struct ApiResponse;

int reportHttpError(const ApiResponse &response, const QString &baseUrl);
int reportSubmitError(const ApiResponse &response, const QString &baseUrl);
int reportConnectionsError(const ApiResponse &response, const QString &baseUrl);
int reportLanternaError(const ApiResponse &response, const QString &baseUrl);
int reportSessionsError(const ApiResponse &response, const QString &baseUrl);
int reportDiagnosticsError(const ApiResponse &response, const QString &baseUrl);
int reportSupportError(const ApiResponse &response, const QString &baseUrl);
int reportBrowseError(const ApiResponse &response, const QString &baseUrl);
// An id typed as an empty or blank word that would go into a request body:
// refused like one in an address, with status 2; nothing is sent.
int reportBlankId();

} // namespace kyo
