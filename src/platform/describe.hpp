#pragma once
// Records are plain structs described with BOOST_DESCRIBE_STRUCT; member
// names are their JSON keys.
#include <boost/describe.hpp>
