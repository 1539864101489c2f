// Reports of failed API requests; each returns the exit status.
#pragma once

#include <QString>

namespace kyo {

struct ApiResponse;

int reportHttpError(const ApiResponse &response, const QString &baseUrl);

} // namespace kyo
