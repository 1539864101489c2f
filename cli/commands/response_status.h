// Whether a request got an answer with a success status (200 to 299).
#pragma once

#include "frontend/api_request.h"

namespace kyo {

inline bool succeeded(const ApiResponse &response)
{
    return response.status >= 200 && response.status <= 299;
}

} // namespace kyo
