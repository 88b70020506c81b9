#pragma once
// Kept for the routes files that still name it; the registers include
// area/register_frame/face.hpp.
#include "area/register_frame/face.hpp"
