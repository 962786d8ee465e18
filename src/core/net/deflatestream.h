#pragma once
// Raw DEFLATE (RFC 1951) both ways over one connection, as IMAP's COMPRESS=DEFLATE (RFC 4978) runs it:
// each send is flushed to a byte boundary so that the peer can act on it at once, and what arrives is
// inflated as it comes.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vr {

class TDeflateStream {
public:
    TDeflateStream();
    ~TDeflateStream();
    TDeflateStream(const TDeflateStream&) = delete;
    TDeflateStream& operator=(const TDeflateStream&) = delete;

    // False when zlib could not set the streams up.
    bool Ready() const;
    // Compresses `data`, flushed, and appends the bytes to send to `out`; false on a zlib failure.
    bool Pack(std::string_view data, std::string& out);
    // Takes compressed bytes that arrived.
    void Feed(std::string_view wire);
    // Inflates what was fed into `dst`, up to `max` bytes: how many came, 0 when more must be fed first,
    // -1 when the data is damaged or the peer's stream ended.
    std::ptrdiff_t Unpack(char* dst, std::size_t max);

private:
    struct TState;
    std::unique_ptr<TState> s_;
};

} // namespace vr
