// The platform's calls report failure through their result, never by an
// exception. A call's body runs through Guarded, and whatever it throws
// becomes the call's failure value.
#pragma once

#include <new>
#include <type_traits>

namespace platform {

template <class Body>
using GuardedResult = std::invoke_result_t<Body&>;

template <class Body>
GuardedResult<Body> Guarded(GuardedResult<Body> failure, Body&& body) {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The same, undoing what the body had not yet handed on (onThrow) before
// the failure value is returned.
template <class Body, class OnThrow>
GuardedResult<Body> Guarded(GuardedResult<Body> failure, Body&& body, OnThrow&& onThrow) {
    try {
        return body();
    } catch (...) {
        onThrow();
        return failure;
    }
}

// Only memory running out becomes the failure value; anything else the body
// throws is not the call's to answer for.
template <class Body>
GuardedResult<Body> GuardedAgainstBadAlloc(GuardedResult<Body> failure, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failure;
    }
}

}  // namespace platform
