// The checked ONNX Runtime calls of the worker (through the API table loaded
// at start) and the float32 to half-precision conversion of model input.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <QString>

#include <cstdint>
#include <vector>

const OrtApi &ortApi();

// Throws Ort::Exception with the status message; the status is released.
void checkOrtStatus(OrtStatus *status);

QString describeShape(const std::vector<int64_t> &dims);

uint16_t floatToHalfTruncating(float value);
float halfToFloat(uint16_t half);
void convertToHalf(const float *source, uint16_t *destination, size_t count);
