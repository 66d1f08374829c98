#include "router/src/vllm_events.hpp"

#include <gtest/gtest.h>
