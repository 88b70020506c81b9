// The precompiled header of the tests: the core's, and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "pch_core.hpp"
