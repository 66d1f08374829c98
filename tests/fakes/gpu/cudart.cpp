// Fake CUDA runtime (libcudart.so.12 and .13): the device-memory entry points.
#define FGPU_PREFIX cuda
#include "tests/fakes/gpu/runtime_api.hpp"
