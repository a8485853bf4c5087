// Boost.URL is compiled into the program from this one translation unit;
// everywhere else includes only <boost/url/...> headers.
#include <boost/url/src.hpp>
