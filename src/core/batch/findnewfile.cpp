#include "batch/findnewfile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace vr {

namespace fs = std::filesystem;

bool IsVolumeName(const std::string& name, const std::string& archiveName) {
    if (name.size() < archiveName.size() + 2 || name.compare(0, archiveName.size(), archiveName) != 0 ||
        name[archiveName.size()] != '.')
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(archiveName.size()) + 1, name.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

TFindNewFileThread::TFindNewFileThread(std::string folder, std::string nameBase,
                                       std::function<void(const std::string&)> report)
    : folder_(std::move(folder)), nameBase_(std::move(nameBase)), report_(std::move(report)) {}

TFindNewFileThread::~TFindNewFileThread() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void TFindNewFileThread::Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            Look();
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::milliseconds(kLookIntervalMs), [] { return false; });
        }
    });
}

void TFindNewFileThread::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    Look();
}

void TFindNewFileThread::Look() {
    std::set<std::string> now;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsVolumeName(it->path().filename().string(), nameBase_))
            now.insert(it->path().string());
    }
    for (const std::string& path : now)
        if (!previous_.contains(path))
            report_(path.substr(folder_.size()));
    previous_ = std::move(now);
}

} // namespace vr
