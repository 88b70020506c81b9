#pragma once
// The emergency (IGD) assessment of a visit: one row of igd_assessments.
#include "area/visit/face.hpp"

namespace area::igd {

// The record is written with the visit (the visit list embeds it).
using IGDAssessment = visit::IGDAssessment;

}  // namespace area::igd
