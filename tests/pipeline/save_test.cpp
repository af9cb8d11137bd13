// Replacing the destination gives what opening it for writing would give,
// seen by an unprivileged caller: each case is set up here, converted in a
// child that has given up root (to `nobody`), and checked here.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "Tavrel.h"
#include "deep_folder.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

struct Snapshot {
    bool exists = false;
    struct stat st {};
    std::vector<uint8_t> bytes;
    bool operator==(const Snapshot& o) const {
        return exists == o.exists && st.st_mode == o.st.st_mode && st.st_ino == o.st.st_ino &&
               st.st_uid == o.st.st_uid && st.st_gid == o.st.st_gid && st.st_size == o.st.st_size && bytes == o.bytes;
    }
};

Snapshot Take(const std::string& path) {
    Snapshot s;
    s.exists = lstat(path.c_str(), &s.st) == 0;
    if (s.exists && S_ISREG(s.st.st_mode)) s.bytes = ReadFile(path);
    return s;
}

std::vector<char> Attribute(const std::string& path, const char* name) {
    std::vector<char> value(4096);
    const ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : size_t(n));
    return value;
}

bool HasAttribute(const std::string& path, const char* name) {
    return getxattr(path.c_str(), name, nullptr, 0) >= 0 || errno != ENODATA;
}

// A POSIX access list as the kernel stores it (system.posix_acl_access):
// entries of tag, permissions and id, in tag order.
enum Tag : uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };
struct Entry {
    uint16_t tag, perm;
    uint32_t id;
};
std::vector<char> AccessList(const std::vector<Entry>& entries) {
    std::vector<char> out(4 + 8 * entries.size());
    const uint32_t version = 2;
    std::memcpy(out.data(), &version, 4);
    for (size_t i = 0; i < entries.size(); ++i) std::memcpy(&out[4 + 8 * i], &entries[i], 8);
    return out;
}
constexpr uint32_t kNoId = 0xFFFFFFFF;

uid_t Daemon() {
    const passwd* p = getpwnam("daemon");
    return p ? p->pw_uid : 1;
}

// A tmpfs of the test's own, mounted over `path` (root only).
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const char* options) : path_(path) {
        mkdir(path.c_str(), 0777);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
        error_ = mounted_ ? 0 : errno;
        chmod(path.c_str(), 0777);
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const char* error() const { return std::strerror(error_); }
    // Every free block, taken by one file of root's.
    void TakeSpace() {
        const int fd = open((path_ + "/space").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const std::vector<char> block(65536, 'x');
        for (size_t size : {size_t(65536), size_t(1)})
            while (write(fd, block.data(), size) > 0) {
            }
        close(fd);
    }
    // Every free inode, taken by empty files of root's.
    void TakeInodes() {
        for (int i = 0;; ++i) {
            const int fd = open((path_ + "/inode" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) break;
            close(fd);
        }
    }

private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

bool IsThumbnail(const std::string& path) {
    Decoded d;
    return DecodeFile(path, d) && d.width == 500 && d.height == 500;
}

// Who converts: `nobody` when the tests run as root, else the user itself.
struct Caller {
    bool root = geteuid() == 0;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    Caller() {
        if (root)
            if (const passwd* p = getpwnam("nobody")) {
                uid = p->pw_uid;
                gid = p->pw_gid;
            }
    }
};

class Save : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        seam::RecordMessageBoxes(true);
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        source = dir.File("source.bmp");
        WriteFile(source, MakeBmp24(40, 30, [](int, int) { return Rgb{20, 120, 220}; }));
        ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    }
    void TearDown() override { seam::Reset(); }

    // A folder of the test, owned by the caller unless said otherwise.
    std::string Folder(const std::string& name, mode_t mode, bool callers = true) {
        const std::string path = dir.File(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        if (callers) Own(path);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string File(const std::string& path, mode_t mode, bool callers = true) {
        WriteFile(path, {'o', 'l', 'd'});
        if (callers) Own(path);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    void Own(const std::string& path) {
        if (caller.root) {
            EXPECT_EQ(lchown(path.c_str(), caller.uid, caller.gid), 0) << path;
        }
    }

    // Converts in a child as the caller (from the folder `cwd` when given):
    // bit 0 the result, bit 1 "exactly the one box bSaveSquare", bit 2 "no box".
    int ConvertAsCaller(const std::string& destination, bool asRoot = false, int cwd = -1) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(120);  // a save that blocks would otherwise hang the suite
            if (cwd >= 0 && fchdir(cwd) != 0) _exit(66);
            if (caller.root && !asRoot &&
                (setgroups(0, nullptr) != 0 || setgid(caller.gid) != 0 || setuid(caller.uid) != 0))
                _exit(64);
            umask(022);
            if (InitConvertSquareJpegImage() != 1) _exit(65);
            const int ok = ConvertSquareJpegImage(U16(source).c_str(), U16(destination).c_str(), 500);
            const std::vector<std::u16string> boxes = seam::MessageBoxes();
            ExitConvertSquareJpegImage();
            _exit((ok == 1 ? 1 : 0) | (boxes == std::vector<std::u16string>{u"bSaveSquare"} ? 2 : 0) |
                  (boxes.empty() ? 4 : 0));
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static constexpr int kSaved = 1 | 4, kRefused = 2;
    TempDir dir;
    Caller caller;
    std::string source;
};

TEST_F(Save, RefusedDestinationsStayUntouched) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<std::string()> prepare;  // the destination
    };
    const std::vector<Case> cases = {
        {"a read-only file", false, [&] { return File(Folder("ro", 0777) + "/out.jpg", 0444); }},
        {"another user's file", true, [&] { return File(Folder("theirs", 0777) + "/out.jpg", 0644, false); }},
        {"a folder", false, [&] { return Folder("folder", 0777) + "/"; }},
        {"a folder named as a file", false, [&] { return Folder("named", 0777); }},
        {"a pipe without a reader", false,
         [&] {
             const std::string p = Folder("pipe", 0777) + "/out.jpg";
             EXPECT_EQ(mkfifo(p.c_str(), 0666), 0);
             Own(p);
             return p;
         }},
        {"a link to a device", false,
         [&] {
             const std::string p = Folder("device", 0777) + "/out.jpg";
             EXPECT_EQ(symlink("/dev/null", p.c_str()), 0);
             return p;
         }},
        {"a link loop", false,
         [&] {
             const std::string f = Folder("loop", 0777);
             EXPECT_EQ(symlink("b.jpg", (f + "/a.jpg").c_str()), 0);
             EXPECT_EQ(symlink("a.jpg", (f + "/b.jpg").c_str()), 0);
             return f + "/a.jpg";
         }},
        {"a new file in a folder the caller may not write", false,
         [&] { return Folder("closed", 0555) + "/out.jpg"; }},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !caller.root) {
            std::printf("[ SKIPPED  ] %s: needs root to make another user's file\n", c.what);
            continue;
        }
        const std::string destination = c.prepare();
        const std::string folder = destination.substr(0, destination.find_last_of('/', destination.size() - 2));
        const Snapshot before = Take(destination);
        const std::set<std::string> listing = Listing(folder);
        EXPECT_EQ(ConvertAsCaller(destination), kRefused) << c.what;
        EXPECT_TRUE(Take(destination) == before) << c.what;
        EXPECT_EQ(Listing(folder), listing) << c.what << ": nothing created or left behind";
    }
}

TEST_F(Save, ReplacementKeepsWhatWritingInPlaceKeeps) {
    // A writable file in a folder that takes no new file is written in place.
    {
        const std::string folder = Folder("noroom", 0777);
        const std::string out = File(folder + "/out.jpg", 0644);
        ASSERT_EQ(chmod(folder.c_str(), caller.root ? 0755 : 0555), 0);
        if (caller.root) {
            ASSERT_EQ(lchown(folder.c_str(), 0, 0), 0);
        }
        const Snapshot before = Take(out);
        EXPECT_EQ(ConvertAsCaller(out), kSaved);
        const Snapshot after = Take(out);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_TRUE(IsThumbnail(out));
        EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"});
        chmod(folder.c_str(), 0755);
    }
    // Every name of a file with two sees the new picture.
    {
        const std::string folder = Folder("hard", 0777);
        const std::string out = File(folder + "/out.jpg", 0644);
        ASSERT_EQ(link(out.c_str(), (folder + "/other.jpg").c_str()), 0);
        EXPECT_EQ(ConvertAsCaller(out), kSaved);
        EXPECT_TRUE(IsThumbnail(folder + "/other.jpg"));
        EXPECT_EQ(Take(out).st.st_ino, Take(folder + "/other.jpg").st.st_ino);
        EXPECT_EQ(Take(out).st.st_nlink, 2u);
        EXPECT_EQ(Listing(folder), (std::set<std::string>{"other.jpg", "out.jpg"}));
    }
    // Permission bits stay, without set-user-ID, set-group-ID and sticky;
    // the file is a new one (replaced, not rewritten).
    {
        const std::string folder = Folder("bits", 0777);
        const std::string out = File(folder + "/out.jpg", 0644);
        ASSERT_EQ(chmod(out.c_str(), 07750), 0);
        const Snapshot before = Take(out);
        EXPECT_EQ(ConvertAsCaller(out), kSaved);
        const Snapshot after = Take(out);
        EXPECT_EQ(after.st.st_mode & 07777, 0750u);
        EXPECT_EQ(after.st.st_uid, caller.uid);
        EXPECT_NE(after.st.st_ino, before.st.st_ino);
        EXPECT_TRUE(IsThumbnail(out));
        EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"});
    }
    // A new file is made as opening would make it.
    {
        const std::string folder = Folder("new", 0777);
        EXPECT_EQ(ConvertAsCaller(folder + "/out.jpg"), kSaved);
        const Snapshot after = Take(folder + "/out.jpg");
        EXPECT_EQ(after.st.st_mode & 07777, 0644u);
        EXPECT_EQ(after.st.st_uid, caller.uid);
        EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"});
    }
}

TEST_F(Save, LinksReachTheFileTheyName) {
    // Into another file system where there is one: the new file is made
    // beside the target, so the move stays on one file system.
    char shm[] = "/dev/shm/tavrel-save-XXXXXX";
    std::string elsewhere = mkdtemp(shm) ? shm : "";
    if (elsewhere.empty()) elsewhere = Folder("elsewhere", 0777);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    struct stat a, b;
    stat(dir.path().c_str(), &a);
    stat(elsewhere.c_str(), &b);
    if (a.st_dev == b.st_dev) std::printf("note: %s is on the same file system as the link\n", elsewhere.c_str());

    const std::string target = File(elsewhere + "/target.jpg", 0640);
    const std::string folder = Folder("links", 0777);
    ASSERT_EQ(symlink(target.c_str(), (folder + "/out.jpg").c_str()), 0);
    EXPECT_EQ(ConvertAsCaller(folder + "/out.jpg"), kSaved);
    struct stat st;
    ASSERT_EQ(lstat((folder + "/out.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(IsThumbnail(target));
    EXPECT_EQ(Take(target).st.st_mode & 07777, 0640u);
    EXPECT_EQ(Listing(elsewhere), std::set<std::string>{"target.jpg"});
    EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"});

    // A dangling link creates its target, as opening it would.
    ASSERT_EQ(symlink((elsewhere + "/made.jpg").c_str(), (folder + "/dangling.jpg").c_str()), 0);
    EXPECT_EQ(ConvertAsCaller(folder + "/dangling.jpg"), kSaved);
    ASSERT_EQ(lstat((folder + "/dangling.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(IsThumbnail(elsewhere + "/made.jpg"));
    EXPECT_EQ(Listing(elsewhere), (std::set<std::string>{"made.jpg", "target.jpg"}));
    EXPECT_EQ(Listing(folder), (std::set<std::string>{"dangling.jpg", "out.jpg"}));

    for (const std::string& name : Listing(elsewhere)) unlink((elsewhere + "/" + name).c_str());
    rmdir(elsewhere.c_str());
}

TEST_F(Save, OwnerAndGroupStayWhereTheCallerMaySetThem) {
    if (!caller.root) GTEST_SKIP() << "needs root to give a file to another user";
    const std::string folder = Folder("owned", 0755, false);
    const std::string out = File(folder + "/out.jpg", 0640, false);
    ASSERT_EQ(chown(out.c_str(), 12345, 23456), 0);
    EXPECT_EQ(ConvertAsCaller(out, /*asRoot=*/true), kSaved);
    const Snapshot after = Take(out);
    EXPECT_EQ(after.st.st_uid, 12345u);
    EXPECT_EQ(after.st.st_gid, 23456u);
    EXPECT_EQ(after.st.st_mode & 07777, 0640u);
    EXPECT_TRUE(IsThumbnail(out));
}

TEST_F(Save, AFullFileSystemLeavesTheOldFile) {
    if (!caller.root)
        GTEST_SKIP() << "needs root to mount a small file system; the seam covers the same paths "
                        "(Conversion.FailedSavesLeaveTheDestinationAsItWas)";
    const struct {
        const char* what;
        const char* options;
        bool inodes, space, linked;
    } cases[] = {
        {"no free inode", "size=1m,nr_inodes=64", true, false, false},
        {"no room for the new picture", "size=256k", false, true, false},
        {"no room for a file of two names to grow", "size=256k", false, true, true},
    };
    // Noise, so that the picture needs many blocks (a plain one fits in the
    // block a short old file already has).
    uint32_t seed = 12345;
    WriteFile(source, MakeBmp24(500, 500, [&](int, int) {
                  seed = seed * 1103515245u + 12345u;
                  return Rgb{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8)};
              }));
    int n = 0;
    for (const auto& c : cases) {
        SmallFileSystem fs(dir.File("fs" + std::to_string(n++)), c.options);
        if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
        const std::string folder = dir.File("fs" + std::to_string(n - 1));
        const std::string out = File(folder + "/out.jpg", 0644);
        if (c.linked) {
            ASSERT_EQ(link(out.c_str(), (folder + "/other.jpg").c_str()), 0);
        }
        if (c.space) fs.TakeSpace();
        if (c.inodes) fs.TakeInodes();
        const Snapshot before = Take(out);
        const std::set<std::string> listing = Listing(folder);
        EXPECT_EQ(ConvertAsCaller(out), kRefused) << c.what;
        EXPECT_TRUE(Take(out) == before) << c.what << ": " << Take(out).bytes.size() << " bytes";
        EXPECT_EQ(Listing(folder), listing) << c.what;
    }
}

TEST_F(Save, AFolderPathOverPathMaxGoesThroughTheTemporaryFile) {
    testing_support::DeepFolder deep(dir.path(), caller.root ? caller.uid : uid_t(-1),
                                     caller.root ? caller.gid : gid_t(-1));
    ASSERT_TRUE(deep.made());
    // Named whole, and from a working folder that deep (where /proc cannot
    // name the open file).
    for (const bool relative : {false, true}) {
        const std::string out = deep.Short("out.jpg");
        File(out, 0644);
        const Snapshot before = Take(out);
        EXPECT_EQ(ConvertAsCaller(relative ? "out.jpg" : deep.path() + "/out.jpg", false, relative ? deep.fd() : -1),
                  kSaved)
            << relative;
        const Snapshot after = Take(out);
        EXPECT_NE(after.st.st_ino, before.st.st_ino) << relative << ": replaced, not written in place";
        EXPECT_EQ(after.st.st_mode & 07777, 0644u);
        EXPECT_TRUE(IsThumbnail(out)) << relative;
        EXPECT_EQ(Listing(deep.Short("")), std::set<std::string>{"out.jpg"}) << relative;
    }
}

TEST_F(Save, AccessListAndExtendedAttributesStay) {
    // user:daemon:rw- and group::---: mode 0660, whose group bits are the mask.
    const std::vector<char> list = AccessList(
        {{kUserObj, 6, kNoId}, {kUser, 6, Daemon()}, {kGroupObj, 0, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
    const std::string folder = Folder("acl", 0777);
    const std::string out = File(folder + "/out.jpg", 0600);
    if (setxattr(out.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "the file system under " << dir.path() << " keeps no access lists";
    if (setxattr(out.c_str(), "user.origin", "camera", 6, 0) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "the file system under " << dir.path() << " keeps no user attributes";
    ASSERT_EQ(Attribute(out, "system.posix_acl_access"), list);
    EXPECT_EQ(ConvertAsCaller(out), kSaved);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(Attribute(out, "system.posix_acl_access"), list);
    EXPECT_EQ(Attribute(out, "user.origin"), (std::vector<char>{'c', 'a', 'm', 'e', 'r', 'a'}));
    EXPECT_TRUE(IsThumbnail(out));
    EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"});

    // A file with no list keeps none, though its folder gives new files one.
    const std::string plain = File(folder + "/plain.jpg", 0644);
    const std::vector<char> inherited = AccessList(
        {{kUserObj, 7, kNoId}, {kUser, 7, Daemon()}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
    ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
    EXPECT_EQ(ConvertAsCaller(plain), kSaved);
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(HasAttribute(plain, "system.posix_acl_access")) << "daemon may read it now";
    EXPECT_TRUE(IsThumbnail(plain));
}

TEST_F(Save, SavedWhereOpeningForWritingWorks) {
    // Another user's 0666 file in a sticky folder: its name is not the
    // caller's to take, so it is written in place.
    if (caller.root) {
        const std::string folder = Folder("sticky", 01777, false);
        const std::string out = File(folder + "/out.jpg", 0666, false);
        ASSERT_EQ(chown(out.c_str(), 12345, 23456), 0);
        const Snapshot before = Take(out);
        EXPECT_EQ(ConvertAsCaller(out), kSaved);
        const Snapshot after = Take(out);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_EQ(after.st.st_uid, 12345u);
        EXPECT_EQ(after.st.st_mode & 07777, 0666u);
        EXPECT_TRUE(IsThumbnail(out));
        EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"});
    } else {
        std::printf("[ SKIPPED  ] another user's file in a sticky folder: needs root to make one\n");
    }
    // A write-only file is saved and stays write-only; with an attribute it
    // cannot read (to give a new file), it is written in place.
    const std::string folder = Folder("writeonly", 0777);
    for (const bool attribute : {false, true}) {
        const std::string out = File(folder + "/out.jpg", 0600);
        if (attribute && setxattr(out.c_str(), "user.origin", "camera", 6, 0) != 0) {
            std::printf("[ SKIPPED  ] a write-only file with an attribute: %s\n", std::strerror(errno));
            continue;
        }
        ASSERT_EQ(chmod(out.c_str(), 0200), 0);
        const Snapshot before = Take(out);
        EXPECT_EQ(ConvertAsCaller(out), kSaved) << attribute;
        const Snapshot after = Take(out);
        EXPECT_EQ(after.st.st_mode & 07777, 0200u) << attribute;
        EXPECT_EQ(after.st.st_uid, caller.uid) << attribute;
        if (attribute) {
            EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        }
        ASSERT_EQ(chmod(out.c_str(), 0600), 0);
        EXPECT_TRUE(IsThumbnail(out)) << attribute;
        if (attribute) {
            EXPECT_EQ(Attribute(out, "user.origin"), (std::vector<char>{'c', 'a', 'm', 'e', 'r', 'a'}));
        }
        EXPECT_EQ(Listing(folder), std::set<std::string>{"out.jpg"}) << attribute;
    }
}

}  // namespace
