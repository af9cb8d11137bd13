// Whole reads and writes on a descriptor, resumed after a signal: the pipes
// to the workers, standard error and the single form's standard streams.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tavrel_cli {

namespace fdio {
// The whole of `size` bytes through read or write; false when the
// descriptor ends or fails first.
template <class Byte, class Call>
bool Whole(Call call, int fd, Byte* p, size_t size) {
    while (size > 0) {
        const ssize_t n = call(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}
}  // namespace fdio

inline bool WriteAll(int fd, const void* data, size_t size) {
    return fdio::Whole(::write, fd, static_cast<const char*>(data), size);
}
inline bool ReadAll(int fd, void* data, size_t size) { return fdio::Whole(::read, fd, static_cast<char*>(data), size); }

}  // namespace tavrel_cli
