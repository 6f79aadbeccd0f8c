/*
 * Writes a show to a side file, the path plus ".part", and gives it the final name only when
 * Finish succeeds. The encoder turns levels and time into pending bytes, and Flush moves those to
 * disk at intervals driven by the times passed to Take and Tick. An open fd_ marks a recording in
 * progress: Take, Tick and Finish refuse to work without one.
 */
#include <enttec/show/show_file.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

namespace enttec {
namespace show {

namespace {

ShowResult Failure(ShowError e, int err, const std::string& what)
{
    return {e, err, what + ": " + std::strerror(err)};
}

// A write may accept only part of the data, so the loop goes on from where it stopped. A signal's
// interruption is retried; a return of 0 counts as failure, which keeps the loop from running
// forever.
bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The rename is durable once the folder is.
void SyncFolder(const std::string& path)
{
    // dirname may modify its argument, hence the copy. Errors are ignored here, as the file
    // already has its name.
    std::string copy = path;
    const int fd = ::open(dirname(&copy[0]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

ShowWriter::~ShowWriter() { Abandon(); }

ShowResult ShowWriter::Create(const std::string& path, const ShowHeader& header,
                              const ShowWriterOptions& options)
{
    Abandon();
    ShowResult r = encoder_.Begin(header);
    if (!r.Ok())
        return r;
    struct stat st;
    // lstat does not follow links, so even a dangling symlink at path counts as existing.
    if (!options.force && ::lstat(path.c_str(), &st) == 0)
        return {ShowError::Exists, EEXIST, path + " exists (--force replaces it)"};
    part_ = path + ".part";
    // Without force, O_EXCL refuses a leftover .part file; with it, O_TRUNC empties that file.
    // O_NOFOLLOW refuses a symlink in its place.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.force ? O_TRUNC : O_EXCL);
    fd_ = ::open(part_.c_str(), flags, 0644);
    if (fd_ < 0) {
        // Saved at once, because building the message strings could change errno.
        const int err = errno;
        if (err == EEXIST)
            return {ShowError::Exists, err,
                    part_ + " exists, left by a recording that did not end (--force replaces it)"};
        return Failure(ShowError::OpenFailed, err, part_);
    }
    path_ = path;
    force_ = options.force;
    written_ = 0;
    lastFlushMs_ = 0;
    return Flush();
}

ShowResult ShowWriter::Flush()
{
    std::vector<uint8_t>& pending = encoder_.Pending();
    if (pending.empty())
        return {};
    // A write that returned 0 may leave errno at 0, so EIO stands in for it.
    if (!WriteAll(fd_, pending.data(), pending.size()))
        return Failure(ShowError::WriteFailed, errno ? errno : EIO, part_);
    written_ += pending.size();
    pending.clear();
    // EINVAL means the descriptor cannot be synced, as with some special files, and is not taken
    // as a failure.
    if (::fdatasync(fd_) != 0 && errno != EINVAL)
        return Failure(ShowError::WriteFailed, errno, part_);
    return {};
}

ShowResult ShowWriter::Take(int u, int64_t timeMs, const uint8_t* levels, int n)
{
    if (fd_ < 0)
        return {ShowError::BadArgument, 0, "no file"};
    ShowResult r = encoder_.Take(u, timeMs, levels, n);
    if (!r.Ok())
        return r;
    // Time advances here too, so steady input alone is enough to get the data flushed.
    return Tick(timeMs);
}

ShowResult ShowWriter::Tick(int64_t timeMs)
{
    if (fd_ < 0)
        return {ShowError::BadArgument, 0, "no file"};
    encoder_.Tick(timeMs);
    if (timeMs - lastFlushMs_ < kFlushMs)
        return {};
    lastFlushMs_ = timeMs;
    return Flush();
}

ShowResult ShowWriter::Finish(int64_t endMs)
{
    if (fd_ < 0)
        return {ShowError::BadArgument, 0, "no file"};
    encoder_.End(endMs);
    ShowResult r = Flush();
    if (!r.Ok())
        return r;
    // The contents must be on disk before the final name appears; otherwise a crash could leave
    // that name on an incomplete file.
    if (::fsync(fd_) != 0)
        return Failure(ShowError::WriteFailed, errno, part_);
    ::close(fd_);
    // From here Abandon does nothing, so if the naming below fails, the complete recording stays
    // under its .part name.
    fd_ = -1;
    // Without --force a file that appeared meanwhile is kept: link fails on it.
    if (force_) {
        if (::rename(part_.c_str(), path_.c_str()) != 0)
            return Failure(ShowError::WriteFailed, errno, path_);
    } else {
        if (::link(part_.c_str(), path_.c_str()) != 0)
            return Failure(ShowError::WriteFailed, errno, path_);
        ::unlink(part_.c_str());
    }
    SyncFolder(path_);
    return {};
}

// Keeps what was recorded: pending bytes are flushed and the .part file stays, without the
// encoder's End. The flush result is dropped, since the destructor has no way to report it.
void ShowWriter::Abandon()
{
    if (fd_ < 0)
        return;
    Flush();
    ::close(fd_);
    fd_ = -1;
}

}  // namespace show
}  // namespace enttec
