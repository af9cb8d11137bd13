#pragma once

#include <new>

#include "platform/afx/afx.h"

// Runs a step's body; an exception the framework raises (a file or memory
// error) takes the step's failure result instead of leaving the library.
template <class R, class F>
R GuardStep(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (CException* e) {
        if (e) e->Delete();
    } catch (...) {
    }
    return failure;
}
