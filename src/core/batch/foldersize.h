#pragma once
// Sizing a folder for the new-batch window's file list: every file in every subfolder is counted with
// its bytes. The worker form keeps the window responsive on a large folder and shows how far it got.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/worker.h"

namespace vr {

struct TFolderCount {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
};

// Counts the files below `folder`; `found`, when set, sees the counts after each file with that file's
// path. A stop request ends the walk early; what cannot be read is passed over (the files found count).
TFolderCount CountFolder(const std::string& folder, std::stop_token stop = {},
                         const std::function<void(const TFolderCount&, const std::string&)>& found = {});

class TFolderSizeThread : public TWorker {
public:
    TFolderSizeThread(TDispatcher& ui, std::string folder);
    ~TFolderSizeThread() override;

    // Rung on the user-interface thread with the counts so far and the last file found, at most every
    // `ReportIntervalMs` (a report per file would hold the walk to the window's pace).
    std::function<void(const TFolderCount& count, const std::string& path)> onFound;
    static constexpr std::int64_t ReportIntervalMs = 100;

    const std::string& Folder() const { return folder_; }
    // The final counts, once the thread ended (the done handler has them too).
    TFolderCount Count() const { return count_; }

protected:
    // False when it was stopped before the walk ended.
    bool Execute() override;

private:
    std::string folder_;
    TFolderCount count_;
};

} // namespace vr
