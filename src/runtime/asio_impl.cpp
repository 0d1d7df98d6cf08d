// Asio's own compiled part: the scheduler, the reactor, socket and error-category code.
//
// The whole tree builds with ASIO_SEPARATE_COMPILATION, so Asio's headers only declare these
// functions and this is the one place they are compiled, rather than once in every source that
// includes Asio (about a fifth of such a source's compile time).
#include <asio/impl/src.hpp>
