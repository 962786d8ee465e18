#pragma once
// What the archiver would take from the chosen folders, looked at before anything is written: every
// entry must come back on the receiving side as it was. The archiver stores a symbolic link as a link,
// and the extraction restores one only when it stays inside the tree and reaches its target without
// passing another link; a named pipe, a socket or a device would come back as an empty file, and a file
// the archiver cannot open would only cost a warning at the end of packing.
#include <optional>
#include <stop_token>
#include <string>

namespace vr {

// Why one entry cannot be packed.
struct TPackFault {
    enum TKind {
        Unreadable, // cannot be opened, or is not a file, a folder or a link
        Link,       // a symbolic link that would not come back as the same link
    };
    TKind kind = Unreadable;
    std::string path;
    std::string reason;
};

// Reasons for links.
inline constexpr const char* rs_link_loop = "链接形成循环";
inline constexpr const char* rs_link_outside = "链接指向所选目录之外";
inline constexpr const char* rs_link_absolute = "链接使用绝对路径, 接收端不能还原";
inline constexpr const char* rs_link_via_link = "链接经过另一个链接, 接收端不能还原";
inline constexpr const char* rs_link_odd_path = "链接路径中间有 .., 接收端不能还原";
inline constexpr const char* rs_chosen_link = "是符号链接, 请选择它指向的文件或目录";

// Why `path`, met inside a chosen folder without following links, cannot be read: empty for a regular
// file this process may open, a folder or a symbolic link. Opened without waiting, so that a named pipe
// cannot hang the check.
std::string EntryUnreadableReason(const std::string& path);

// Why the symbolic link `link`, inside the chosen folder `root`, would not come back as the same link
// on the receiving side (the archive holds `root` under its own name); empty when it would. A link whose
// target is not there yet comes back as it is.
std::string LinkFaultReason(const std::string& root, const std::string& link);

// The first entry under the chosen folder `root` that cannot be packed, walking its folders without
// following links; nothing when all can. `hasLinks` tells whether the folder holds any link. A stop
// request ends the walk with no fault.
std::optional<TPackFault> FolderPackFault(const std::string& root, bool& hasLinks, std::stop_token stop = {});

} // namespace vr
