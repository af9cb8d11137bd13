// A process-wide object of the stand-in, made at first use and not destroyed
// with the statics: calls may still come while they are destroyed at exit.
// Free belongs in a destructor function, which runs after every exit handler
// and when the library is unloaded, when no call can come any more.
#pragma once

namespace platform {

template <class T>
struct Lasting {
    static T*& Slot() {
        static T* object = new T;
        return object;
    }
    static T& Get() { return *Slot(); }
    static void Free() {
        delete Slot();
        Slot() = nullptr;
    }
};

}  // namespace platform
