// A folder on storage that stalls, for the tests of what batch mode reads
// where: a small FUSE file system served from a thread of the test, whose
// files answer every request but a read of the data of those marked
// `stalls`, which is never answered, as a hung network share leaves it.
// Mounting needs root; Mount() says why it could not.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace cli_host {

class StalledFolder {
public:
    struct File {
        std::string name;
        std::vector<uint8_t> bytes;
        time_t mtime;
        bool stalls;  // a read of its data is never answered
    };

    StalledFolder(std::string mountPoint, std::vector<File> files)
        : mountPoint_(std::move(mountPoint)), files_(std::move(files)) {}
    ~StalledFolder() { Unmount(); }

    // "" when mounted, else why not.
    std::string Mount() {
        if (geteuid() != 0) return "mounting a FUSE file system needs root";
        fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
        const std::string options =
            "fd=" + std::to_string(fd_) + ",rootmode=40755,user_id=0,group_id=0,allow_other,default_permissions";
        if (mount("tavrel-stalled", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            const std::string why = std::string("mount: ") + std::strerror(errno);
            close(fd_);
            fd_ = -1;
            return why;
        }
        mounted_ = true;
        stop_ = eventfd(0, EFD_CLOEXEC);
        server_ = std::thread([this] { Serve(); });
        return "";
    }

    void Unmount() {
        if (server_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
            server_.join();
        }
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
        mounted_ = false;
        // Closing the device ends the connection: whatever still waits on it fails.
        for (int* fd : {&fd_, &stop_})
            if (*fd >= 0) close(*fd), *fd = -1;
    }

private:
    static constexpr uint64_t kRoot = FUSE_ROOT_ID;

    void Serve() {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 65536 + 4096);
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) {
                if (p[0].revents) return;
                continue;
            }
            const ssize_t n = read(fd_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
            if (n < ssize_t(sizeof(fuse_in_header))) return;
            fuse_in_header in;
            std::memcpy(&in, buffer.data(), sizeof in);
            Answer(in, buffer.data() + sizeof in);
        }
    }

    void Reply(const fuse_in_header& in, int error, const void* data = nullptr, size_t size = 0) {
        fuse_out_header out{uint32_t(sizeof(fuse_out_header) + size), -error, in.unique};
        std::vector<char> message(sizeof out + size);
        std::memcpy(message.data(), &out, sizeof out);
        if (size) std::memcpy(message.data() + sizeof out, data, size);
        [[maybe_unused]] const ssize_t n = write(fd_, message.data(), message.size());
    }

    // Node 1 is the folder, node 2 + i the i-th file.
    fuse_attr Attributes(uint64_t node) const {
        fuse_attr a{};
        a.ino = node;
        a.nlink = 1;
        a.blksize = 4096;
        if (node == kRoot) {
            a.mode = S_IFDIR | 0755;
            a.nlink = 2;
            a.mtime = a.ctime = a.atime = uint64_t(std::time(nullptr));
            return a;
        }
        const File& f = files_[node - 2];
        a.mode = S_IFREG | 0644;
        a.size = f.bytes.size();
        a.blocks = (a.size + 511) / 512;
        a.mtime = a.ctime = a.atime = uint64_t(f.mtime);
        return a;
    }

    bool Known(uint64_t node) const { return node == kRoot || (node >= 2 && node - 2 < files_.size()); }

    void Answer(const fuse_in_header& in, const char* body) {
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = 65536;
                out.max_write = 65536;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.time_gran = 1;
                return Reply(in, 0, &out, sizeof out);
            }
            case FUSE_LOOKUP: {
                if (in.nodeid != kRoot) return Reply(in, ENOENT);
                for (size_t i = 0; i < files_.size(); ++i)
                    if (files_[i].name == body) {
                        fuse_entry_out out{};
                        out.nodeid = 2 + i;
                        out.attr = Attributes(out.nodeid);
                        return Reply(in, 0, &out, sizeof out);
                    }
                return Reply(in, ENOENT);
            }
            case FUSE_GETATTR: {
                if (!Known(in.nodeid)) return Reply(in, ENOENT);
                fuse_attr_out out{};
                out.attr = Attributes(in.nodeid);
                return Reply(in, 0, &out, sizeof out);
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                return Reply(in, 0, &out, sizeof out);
            }
            case FUSE_READ: {
                fuse_read_in r;
                std::memcpy(&r, body, sizeof r);
                if (!Known(in.nodeid) || in.nodeid == kRoot) return Reply(in, EIO);
                const File& f = files_[in.nodeid - 2];
                if (f.stalls) return;  // never answered
                const size_t at = std::min<uint64_t>(r.offset, f.bytes.size());
                return Reply(in, 0, f.bytes.data() + at, std::min<size_t>(r.size, f.bytes.size() - at));
            }
            case FUSE_READDIR: {
                fuse_read_in r;
                std::memcpy(&r, body, sizeof r);
                std::vector<char> out;
                for (size_t i = size_t(r.offset); i < files_.size() + 2; ++i) {
                    const std::string name = i == 0 ? "." : i == 1 ? ".." : files_[i - 2].name;
                    const size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
                    if (out.size() + size > r.size) break;
                    fuse_dirent d{};
                    d.ino = i < 2 ? kRoot : i;
                    d.off = i + 1;
                    d.namelen = uint32_t(name.size());
                    d.type = i < 2 ? DT_DIR : DT_REG;
                    std::string entry(reinterpret_cast<const char*>(&d), FUSE_NAME_OFFSET);
                    entry += name;
                    entry.resize(size, '\0');
                    out.insert(out.end(), entry.begin(), entry.end());
                }
                return Reply(in, 0, out.data(), out.size());
            }
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = out.st.frsize = 4096;
                out.st.namelen = 255;
                return Reply(in, 0, &out, sizeof out);
            }
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH:
            case FUSE_ACCESS:
                return Reply(in, 0);
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                return;  // no answer is expected
            default:
                return Reply(in, ENOSYS);
        }
    }

    std::string mountPoint_;
    std::vector<File> files_;
    int fd_ = -1, stop_ = -1;
    bool mounted_ = false;
    std::thread server_;
};

}  // namespace cli_host
