#include "batch/foldersize.h"

#include <chrono>
#include <filesystem>

namespace vr {

namespace fs = std::filesystem;

TFolderCount CountFolder(const std::string& folder, std::stop_token stop,
                         const std::function<void(const TFolderCount&, const std::string&)>& found) {
    TFolderCount count;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError))
            continue;
        const auto size = it->file_size(sizeError);
        if (sizeError)
            continue;
        count.bytes += static_cast<std::int64_t>(size);
        ++count.files;
        if (found)
            found(count, it->path().string());
    }
    return count;
}

TFolderSizeThread::TFolderSizeThread(TDispatcher& ui, std::string folder)
    : TWorker(ui), folder_(std::move(folder)) {}

TFolderSizeThread::~TFolderSizeThread() {
    StopAndWait();
}

bool TFolderSizeThread::Execute() {
    using Clock = std::chrono::steady_clock;
    auto nextReport = Clock::now();
    count_ = CountFolder(folder_, StopToken(), [&](const TFolderCount& count, const std::string& path) {
        if (!onFound || Clock::now() < nextReport)
            return;
        RunOnUi([&] { onFound(count, path); });
        nextReport = Clock::now() + std::chrono::milliseconds(ReportIntervalMs);
    });
    return !StopRequested();
}

} // namespace vr
