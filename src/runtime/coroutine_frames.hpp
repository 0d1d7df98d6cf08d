#pragma once
// Include in a source file that awaits Asio coroutines: Asio allocates coroutine frames with
// aligned_alloc and frees them with free inside the frame's operator delete; once that is inlined,
// GCC takes the pair for a mismatched new and delete. The diagnostic is off for the rest of the
// including file, so include this only where coroutines are awaited.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
