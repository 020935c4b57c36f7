// The compiled part of Boost.JSON, built once into the core library.
#include <boost/json/src.hpp>
