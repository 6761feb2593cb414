#pragma once
// A file written whole or not at all: the text goes into a temporary file beside the target,
// which is then renamed over it, so a reader finds the old file or the new one, never part of
// one. The temporary file has one name per target, so a write that was cut short (the process
// killed before the rename) leaves one file behind, which the next write of that target
// removes, instead of a new leftover each time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <format>
#include <random>
#include <string>
#include <utility>

namespace vornel::ReplacingFile {

class Temporary
{
  public:
    // Creates the temporary file of `target` with `mode` (before the umask). A leftover of an
    // earlier write is removed first; one that a live write holds (two writes of one target at
    // once) is left to it, and a name of this write's own is taken instead. `isOpen` is false
    // when no file could be created.
    Temporary(std::filesystem::path const& target, mode_t mode);
    ~Temporary();
    Temporary(Temporary const&) = delete;
    Temporary& operator=(Temporary const&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    std::filesystem::path const& path() const { return path_; }

    // Writes all of `text`; false on failure.
    bool write(std::string const& text);
    // Flushes the file to the disk, closes it and renames it over the target. Returns the
    // reason of a failure, empty on success; on failure the temporary file is removed.
    std::string commit();

  private:
    void discard();

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
};

namespace detail {

// The same file: the name still refers to the inode the descriptor has open.
inline bool sameFile(int fd, std::filesystem::path const& path)
{
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// A new file at `path`, never through a link planted there, and locked for as long as it
// is open: the lock tells a later write that this one is alive. -1 when it exists already
// or cannot be made.
inline int createLocked(std::filesystem::path const& path, mode_t mode)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes what lies at `path` unless a live write holds it. True when the name is free
// now (removed, or gone already).
inline bool removeLeftover(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno == ENOENT) return true;
        // A link is removed, not followed; anything else (a directory) is not ours to remove.
        if (errno == ELOOP) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
        return false;
    }
    bool freed = false;
    // The lock of a write that was killed went with its process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    {
        struct stat info{};
        freed = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && sameFile(fd, path) &&
                (::unlink(path.c_str()) == 0 || errno == ENOENT);
    }
    ::close(fd);
    return freed;
}

} // namespace detail

inline Temporary::Temporary(std::filesystem::path const& target, mode_t mode) : target_(target)
{
    path_ = target;
    path_.replace_filename("." + target.filename().string() + ".saving");
    for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt)
    {
        fd_ = detail::createLocked(path_, mode);
        if (fd_ >= 0 || errno != EEXIST || !detail::removeLeftover(path_)) break;
    }
    if (fd_ >= 0) return;
    // Held by a live write of the same target, or not removable: a name of this write's own,
    // which only a write that is killed leaves behind.
    std::random_device random;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt)
    {
        auto const tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
        path_ = target;
        path_.replace_filename(std::format(".{}.{:016x}.saving", target.filename().string(), tag));
        fd_ = detail::createLocked(path_, mode);
        if (fd_ < 0 && errno != EEXIST) break;
    }
}

inline Temporary::~Temporary()
{
    discard();
}

inline void Temporary::discard()
{
    if (fd_ < 0) return;
    if (detail::sameFile(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

inline bool Temporary::write(std::string const& text)
{
    std::size_t written = 0;
    while (written < text.size())
    {
        ssize_t const n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string Temporary::commit()
{
    // On the disk before the name moves, so that a crash of the machine cannot leave the
    // target renamed to a file whose content never got there.
    if (::fsync(fd_) != 0)
    {
        std::string reason = std::strerror(errno);
        discard();
        return reason;
    }
    // Renamed while still open and locked, so that no later write takes it for a leftover;
    // and only if the name is still this file's.
    if (!detail::sameFile(fd_, path_))
    {
        discard();
        return "the temporary file was replaced while it was written";
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0)
    {
        std::string reason = std::strerror(errno);
        discard();
        return reason;
    }
    // The content is on the disk already; closing cannot lose it.
    ::close(std::exchange(fd_, -1));
    return {};
}

} // namespace vornel::ReplacingFile
