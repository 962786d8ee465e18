// The line reader must split a stream the same way however the reads happen to cut it, and never
// return a line holding a CR or an LF.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/zunprocesstalk.h"

namespace {

// Gives the text out in reads no longer than the sizes taken in turn from `cuts`.
class TCutStream : public vr::TByteStream {
public:
    TCutStream(std::string text, std::string cuts) : text_(std::move(text)), cuts_(std::move(cuts)) {}
    std::size_t Read(char* buf, std::size_t size) override {
        std::size_t n = std::min(size, text_.size() - pos_);
        if (!cuts_.empty()) {
            n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(cuts_[next_++ % cuts_.size()]) % 7);
        }
        std::copy_n(text_.data() + pos_, n, buf);
        pos_ += n;
        return n;
    }

private:
    std::string text_, cuts_;
    std::size_t pos_ = 0, next_ = 0;
};

std::vector<std::string> Lines(const std::string& text, const std::string& cuts) {
    TCutStream s(text, cuts);
    vr::TTextReader r(s);
    std::vector<std::string> lines;
    while (!r.AtEnd())
        lines.push_back(r.ReadLine());
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first bytes choose the cuts, the rest is the stream.
    const std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0] % 16, size - 1) + 1;
    const std::string cuts(reinterpret_cast<const char*>(data) + std::min<std::size_t>(1, size),
                           split > 0 ? split - 1 : 0);
    const std::string text(reinterpret_cast<const char*>(data) + split, size - split);
    const std::vector<std::string> whole = Lines(text, "");
    for (const std::string& line : whole)
        if (line.find_first_of("\r\n") != std::string::npos)
            std::abort();
    if (Lines(text, cuts) != whole)
        std::abort();
    return 0;
}
