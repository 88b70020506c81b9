#pragma once
// What other areas may use of the health centres: the record and its brief
// answer form (platform::Copied<PuskesmasResponse> from the record).
#include "area/puskesmas/model.hpp"
#include "area/puskesmas/records.hpp"
