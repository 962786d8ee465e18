#pragma once
// The volume watcher: while the archiver writes, it looks at the batch folder every 50 ms and
// announces each new volume once, as soon as the archiver has created it.
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace vr {

// True for the archiver's volume names: `archiveName`, a dot and a decimal number ("attach.7z.001").
// The archiver's own work files beside them ("attach.7z.001.tmp") are no volumes.
bool IsVolumeName(const std::string& name, const std::string& archiveName);

class TFindNewFileThread {
public:
    static constexpr int kLookIntervalMs = 50;

    // Watches `folder` for the volumes of the archive `nameBase`; `report` gets each new one as its
    // path with the folder's text removed from the front (a separator and the name). `report` is
    // called on the watcher's thread.
    TFindNewFileThread(std::string folder, std::string nameBase,
                       std::function<void(const std::string&)> report);
    ~TFindNewFileThread();
    TFindNewFileThread(const TFindNewFileThread&) = delete;
    TFindNewFileThread& operator=(const TFindNewFileThread&) = delete;

    void Start();
    // Ends the watching and joins the thread, then looks once more on the caller's thread, so a volume
    // the archiver made just before it ended is still announced.
    void Stop();

private:
    void Look();

    std::string folder_;
    std::string nameBase_;
    std::function<void(const std::string&)> report_;
    std::set<std::string> previous_;
    std::jthread thread_;
};

} // namespace vr
