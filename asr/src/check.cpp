/*
 * Validates model tensors and configuration floats, printing one "[kha] " line through kha_log and
 * returning false on the first failure. Shape checks compare each listed extent and treat -1 as
 * any size; every dimension after the listed ones must be 1. F32 and F16 pass everywhere, while
 * BF16 and the quantised types pass only for matrices. _ef32 adds a cast node only when a tensor
 * is not already F32. The graph check stops at the first node the backend cannot run.
 */
#include "check.h"

#include <cmath>
#include <string>

#include "context.h"
#include "diag_text.h"
#include "ggml-backend.h"

namespace {
// Prints all GGML_MAX_DIMS extents, fastest first, so a 4x3 tensor shows as [4, 3, 1, 1].
std::string shape_text(const ggml_tensor* t) {
    std::string s = "[";
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (i) s += ", ";
        s += std::to_string(t->ne[i]);
    }
    return s + "]";
}
}  // namespace

namespace {
// Shared tail of the float checks: it logs the key, the escaped path, the value and the rule text
// only when ok is false, then passes ok through.
bool key_in_range(bool ok, const char* key, float value, const std::string& path, const char* range) {
    if (!ok) kha_log("%s in %s is %g; it must be a finite number %s", key, kha_escaped(path).c_str(),
                     static_cast<double>(value), range);
    return ok;
}
}  // namespace

bool kha_check_eps(const char* key, float value, const std::string& path) {
    // isfinite is needed for +infinity, which passes >= 0; NaN fails both tests, and 0 is
    // accepted.
    return key_in_range(std::isfinite(value) && value >= 0.0f, key, value, path, "not below 0");
}

bool kha_check_positive(const char* key, float value, const std::string& path) {
    return key_in_range(std::isfinite(value) && value > 0.0f, key, value, path, "above 0");
}

bool kha_check_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
    int i = 0;
    // A list longer than GGML_MAX_DIMS fails at once, and once ok is false the loop skips
    // t->ne[i], so it never indexes past the array while still building want.
    bool ok = ne.size() <= GGML_MAX_DIMS;
    std::string want = "[";
    for (int64_t n : ne) {
        if (i) want += ", ";
        want += n < 0 ? std::string("*") : std::to_string(n);
        if (ok && n >= 0 && t->ne[i] != n) ok = false;
        ++i;
    }
    // Trailing dimensions must be 1, so an expectation of {4} rejects a 4x2 tensor.
    for (; ok && i < GGML_MAX_DIMS; ++i)
        if (t->ne[i] != 1) ok = false;
    // want is built without its closing bracket; the format string supplies it.
    if (!ok) kha_log("tensor %s has shape %s, expected %s]", kha_escaped(t->name).c_str(), shape_text(t).c_str(), want.c_str());
    return ok;
}

// matrix widens the accepted set to the types a matrix product can read; vectors and biases stay
// F32 or F16.
bool kha_check_float(const ggml_tensor* t, bool matrix) {
    switch (t->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
            return true;
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            if (matrix) return true;
            break;
        default:
            break;
    }
    kha_log("tensor %s has unsupported type %s", kha_escaped(t->name).c_str(), ggml_type_name(t->type));
    return false;
}

bool kha_check_f32_f16(const ggml_tensor* t) {
    if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) return true;
    kha_log("tensor %s has unsupported type %s", kha_escaped(t->name).c_str(), ggml_type_name(t->type));
    return false;
}

// Returns t itself when already F32, otherwise a new cast node in ctx.
ggml_tensor* _ef32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

bool kha_check_graph_supported(ggml_backend_t backend, ggml_cgraph* gf) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (!ggml_backend_supports_op(backend, node)) {
            kha_log("backend %s cannot compute %s (%s)", ggml_backend_name(backend), ggml_op_desc(node),
                    kha_escaped(node->name).c_str());
            return false;
        }
    }
    return true;
}
