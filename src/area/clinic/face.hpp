#pragma once
// What other areas may use of the clinics: the clinic's record (the visit
// and queue answers show its short form).
#include "area/clinic/poli.hpp"
