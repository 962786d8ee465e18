#include "batch/packsources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vr {

namespace {

namespace fs = std::filesystem;

// An absolute path without "." or ".." and without a separator at its end.
fs::path Normal(const std::string& path) {
    fs::path p = fs::absolute(path).lexically_normal();
    if (p.filename().empty() && p.has_relative_path())
        p = p.parent_path();
    return p;
}

// True when `inner` is `outer` or lies below it, by their names alone.
bool Within(const fs::path& inner, const fs::path& outer) {
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

} // namespace

std::string EntryUnreadableReason(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return ErrnoText(errno);
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return {};
    if (S_ISFIFO(st.st_mode))
        return "命名管道, 不是文件";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "设备, 不是文件";
    if (S_ISSOCK(st.st_mode))
        return "套接字, 不是文件";
    if (!S_ISREG(st.st_mode))
        return "不是文件";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return ErrnoText(errno);
    ::close(fd);
    return {};
}

std::string LinkFaultReason(const std::string& root, const std::string& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec)
        return ec.message();
    // A chain of links that ends where it began.
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 && errno == ELOOP)
        return rs_link_loop;
    const fs::path top = Normal(root);
    const fs::path linkPath = Normal(link);
    const fs::path linkFolder = linkPath.parent_path();
    // The extraction puts an absolute target below the target folder: it would name another place.
    if (target.is_absolute())
        return Within(target.lexically_normal(), top) ? rs_link_absolute : rs_link_outside;
    // The archive holds the chosen folder under its own name, at depth 1; the extraction restores a
    // link only while its target's leading ".." stay below that.
    int depth = 1;
    for (const auto& part : linkFolder.lexically_relative(top))
        if (part != ".")
            ++depth;
    fs::path at = linkFolder;
    bool named = false;
    for (const auto& part : target) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (named)
                return rs_link_odd_path;
            if (--depth < 1)
                return rs_link_outside;
            at = at.parent_path();
            continue;
        }
        named = true;
        at /= part;
        struct stat ls {};
        if (::lstat(at.c_str(), &ls) != 0)
            break; // not there: the link comes back as it is, pointing at nothing yet
        if (S_ISLNK(ls.st_mode))
            return at == linkPath ? rs_link_loop : rs_link_via_link;
    }
    // A link to its own folder or one above it: a walk through it meets the same folders again.
    if (fs::is_directory(at, ec) && Within(linkFolder, at))
        return rs_link_loop;
    return {};
}

std::optional<TPackFault> FolderPackFault(const std::string& root, bool& hasLinks, std::stop_token stop) {
    hasLinks = false;
    const fs::path top = Normal(root);
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        if (stop.stop_requested())
            return std::nullopt;
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno == ENOENT)
                    continue; // gone meanwhile: the archiver will not look for it either
                return TPackFault{TPackFault::Unreadable, path, ErrnoText(errno)};
            }
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(it->path());
            } else if (S_ISLNK(st.st_mode)) {
                hasLinks = true;
                if (std::string reason = LinkFaultReason(top.string(), path); !reason.empty())
                    return TPackFault{TPackFault::Link, path, std::move(reason)};
            } else if (std::string reason = EntryUnreadableReason(path); !reason.empty()) {
                return TPackFault{TPackFault::Unreadable, path, std::move(reason)};
            }
        }
        if (ec)
            return TPackFault{TPackFault::Unreadable, folder.string(), ec.message()};
    }
    return std::nullopt;
}

} // namespace vr
