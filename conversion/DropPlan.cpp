#include "conversion/DropPlan.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "conversion/FileIO.h"
#include "conversion/FilePath.h"
#include "conversion/ImageHelper.h"
#include "imaging/dimensions.h"

DroppedFile SplitDroppedPath(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    DroppedFile file{path, path.left(slash + 1), path.mid(slash + 1), {}};
    const qsizetype dot = file.name.lastIndexOf(u'.');
    file.baseName = dot < 0 ? file.name : file.name.left(dot);
    return file;
}

PrepareFunction RealConversion()
{
    return [](const QString& format, const QString& sourcePath, const QString& folder, const QString& baseName) {
        auto prepared = std::make_shared<PreparedConversion>(
            PrepareConversion(format, sourcePath, folder, baseName, ConversionBatch::coresForWork()));
        return ConversionBatch::Commit([prepared] { return CommitConversion(*prepared); });
    };
}

DropPlan PlanDrop(const QString& format, const QStringList& paths, const PrepareFunction& prepare)
{
    DropPlan plan;
    std::vector<QString> sources, outputs;
    for (const QString& path : paths) {
        plan.files.push_back(SplitDroppedPath(path));
        sources.push_back(path);
        outputs.push_back(OutputPathOf(format, plan.files.back().folder, plan.files.back().baseName));
    }
    // Work runs ahead of the commits; a file that an earlier one of the drop writes is read
    // only after that write, as one file after another would.
    const std::vector<std::ptrdiff_t> after = ReadAfterWrite(sources, outputs);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const DroppedFile& file = plan.files[i];
        plan.items.push_back(
            {[prepare, format, file] { return prepare(format, file.path, file.folder, file.baseName); },
             [path = file.path] { return EstimateConversionCost(path); }, after[i]});
    }
    return plan;
}

namespace {

// Whether the file system of this folder takes names that differ in case alone for the same
// name. Local Linux file systems keep case apart unless a folder is marked to fold it (ext4,
// f2fs and tmpfs can); every other one (vfat and exFAT memory cards, CIFS and SMB shares,
// NTFS, FUSE, NFS, ZFS) may not, and in doubt the answer is yes: a needless wait only costs
// a little parallelism, a missed one reads a file before it is written.
bool systemIgnoresCase(const std::string& folder)
{
#ifdef _PC_CASE_SENSITIVE
    if (const long sensitive = ::pathconf(folder.c_str(), _PC_CASE_SENSITIVE); sensitive >= 0) return sensitive == 0;
#endif
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC: {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return true;
        long flags = 0;
        const bool asked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        ::close(fd);
        // Where the question is not understood, nothing can be marked to fold case.
        return asked && (flags & FS_CASEFOLD_FL) != 0;
    }
    default: return true;
    }
}

IgnoresCaseFunction g_ignoresCase = systemIgnoresCase;

// What a drop's file reads or writes, as the file system knows it: a file by its device and
// inode, or a name in a folder known by its device and inode. Paths are no key: a bind mount,
// a link to a folder, a hard link and a name in other capitals on a memory card all give
// another path for the same file.
struct FileKey {
    dev_t device;
    ino_t inode;
    std::string name;  // empty: the file (device, inode) itself

    auto operator<=>(const FileKey&) const = default;
};

class KeyFinder {
public:
    // The name entry of path in its folder; nothing where the folder cannot be reached (and
    // so nothing can be read or written there).
    std::optional<FileKey> entry(const std::string& path)
    {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
        struct stat st {};
        if (name.empty() || name == "." || name == ".." || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
        return FileKey{st.st_dev, st.st_ino, ignoresCase(folder, st) ? folded(name) : name};
    }

    // The file now at path, through any links.
    std::optional<FileKey> file(const std::string& path)
    {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return FileKey{st.st_dev, st.st_ino, {}};
    }

    // What reading path may read: the entry, each entry its links lead to (also where a link
    // leads to an output still to come), and the file there now.
    std::vector<FileKey> read(std::string path)
    {
        std::vector<FileKey> keys;
        if (auto key = file(path)) keys.push_back(*key);
        for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit of links followed
            if (auto key = entry(path)) keys.push_back(*key);
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n <= 0 || std::size_t(n) >= target.size()) break;
            target.resize(std::size_t(n));
            const std::size_t slash = path.rfind('/');
            path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
        return keys;
    }

    // What writing path changes: its entry, which the write replaces (a link there is
    // replaced, not followed), and the file there now, which is what another hard link of it
    // shows.
    std::vector<FileKey> written(const std::string& path)
    {
        std::vector<FileKey> keys;
        if (auto key = entry(path)) keys.push_back(*key);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) keys.push_back({st.st_dev, st.st_ino, {}});
        return keys;
    }

private:
    bool ignoresCase(const std::string& folder, const struct stat& st)
    {
        const auto [known, inserted] = folders_.try_emplace({st.st_dev, st.st_ino}, false);
        if (inserted) known->second = g_ignoresCase(folder);
        return known->second;
    }

    // Names that a case-blind file system may take for one: the same letters in other
    // capitals, and the same text composed or decomposed. Bytes that are not UTF-8 stay.
    static std::string folded(const std::string& name)
    {
        const QString text = PathFromNative(QByteArray::fromStdString(name));
        return NativePath(text.normalized(QString::NormalizationForm_D).toCaseFolded());
    }

    std::map<std::pair<dev_t, ino_t>, bool> folders_;
};

}  // namespace

void setIgnoresCaseFunctionForTesting(IgnoresCaseFunction function)
{
    g_ignoresCase = function ? function : systemIgnoresCase;
}

std::vector<std::ptrdiff_t> ReadAfterWrite(const std::vector<QString>& sources, const std::vector<QString>& outputs)
{
    std::vector<std::ptrdiff_t> after(sources.size(), -1);
    std::map<FileKey, std::ptrdiff_t> lastWriter;  // what an output changes -> the latest file writing it
    KeyFinder keys;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!lastWriter.empty()) {
            for (const FileKey& key : keys.read(NativePath(sources[k]))) {
                const auto found = lastWriter.find(key);
                if (found != lastWriter.end()) after[k] = std::max(after[k], found->second);
            }
        }
        if (k < outputs.size() && !outputs[k].isEmpty())
            for (const FileKey& key : keys.written(NativePath(outputs[k]))) lastWriter[key] = std::ptrdiff_t(k);
    }
    return after;
}

namespace {

// a + b and a * b, stopping at the largest value instead of wrapping.
std::uint64_t addCapped(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t mulCapped(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

}  // namespace

std::uint64_t EstimateConversionCost(const QString& sourcePath)
{
    constexpr std::uint64_t kSmallest = 1 << 20;
    constexpr std::size_t kHead = 256 * 1024;  // enough to pass a JPEG's Exif and colour profile
    try {
        const fileio::FileHead head = fileio::readHead(NativePath(sourcePath), kHead);
        if (head.status == fileio::FileHead::Status::NoFile) return kSmallest;  // fails before it holds anything
        if (head.status != fileio::FileHead::Status::Read) return ConversionBatch::kLargestCost;
        const auto dimensions = imaging::peekDimensions(imaging::ByteView(head.bytes.data(), head.bytes.size()));
        const std::uint64_t cost =
            dimensions ? addCapped(head.size, mulCapped(12 * std::uint64_t(dimensions->width), dimensions->height))
                       : mulCapped(32, head.size);
        return std::max(cost, kSmallest);
    } catch (...) {
        // Memory too short even for the head: the very case the budget is there for.
        return ConversionBatch::kLargestCost;
    }
}
