// Boost.URL's compiled part, built here for kelo-mcp without the standard streams.
//
// Boost.URL 1.81's url_base.ipp includes <iostream> though it never uses it, so every
// program that links its library constructs std::cout and friends, and with them the whole
// C++ locale, before main: a tenth of kelo-mcp's start (a dozen page faults), paid by each
// agent run. This unit is the library's own source with that include made empty. The tool
// server's code pulls it from this archive ahead of libboost_url, whose copy is then never
// linked; a program that takes neither path links the library's copy, which is the same code.
#define _GLIBCXX_IOSTREAM 1  // libstdc++'s include guard: <iostream> adds nothing below
#include <boost/url/src.hpp>
