// Boost.JSON built into the fuzz targets from its sources, so that the
// parser the JWT code calls is instrumented too.
#include <boost/json/src.hpp>
