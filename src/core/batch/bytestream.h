#pragma once
// A source of bytes that a line reader pulls from: a child's output pipe, or a buffer in the tests.
#include <cstddef>

namespace vr {

class TByteStream {
public:
    virtual ~TByteStream() = default;
    // Up to `size` bytes into `buf`; waits until at least one byte is there. 0 means the stream ended.
    virtual std::size_t Read(char* buf, std::size_t size) = 0;
};

} // namespace vr
