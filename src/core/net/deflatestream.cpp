#include "net/deflatestream.h"

#include <zlib.h>

namespace vr {

namespace {

// Raw DEFLATE: negative window bits leave out the zlib header and checksum.
constexpr int RawWindowBits = -15;

} // namespace

struct TDeflateStream::TState {
    z_stream out{};
    z_stream in{};
    bool outReady = false;
    bool inReady = false;
    std::string fed; // compressed bytes not inflated yet, from `taken` on
    std::size_t taken = 0;

    ~TState() {
        if (outReady)
            deflateEnd(&out);
        if (inReady)
            inflateEnd(&in);
    }
};

TDeflateStream::TDeflateStream() : s_(std::make_unique<TState>()) {
    s_->outReady = deflateInit2(&s_->out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, RawWindowBits, 8,
                                Z_DEFAULT_STRATEGY) == Z_OK;
    s_->inReady = inflateInit2(&s_->in, RawWindowBits) == Z_OK;
}

TDeflateStream::~TDeflateStream() = default;

bool TDeflateStream::Ready() const {
    return s_->outReady && s_->inReady;
}

bool TDeflateStream::Pack(std::string_view data, std::string& out) {
    z_stream& z = s_->out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // A sync flush ends every send on a byte boundary; its output is done when room is left over.
    do {
        const std::size_t at = out.size();
        const std::size_t room = deflateBound(&z, z.avail_in) + 64;
        out.resize(at + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
        z.avail_out = static_cast<uInt>(room);
        const int r = deflate(&z, Z_SYNC_FLUSH);
        out.resize(at + room - z.avail_out);
        if (r != Z_OK && r != Z_BUF_ERROR)
            return false;
        if (z.avail_out != 0)
            break;
    } while (true);
    return z.avail_in == 0;
}

void TDeflateStream::Feed(std::string_view wire) {
    if (s_->taken == s_->fed.size()) {
        s_->fed.clear();
        s_->taken = 0;
    }
    s_->fed.append(wire);
}

std::ptrdiff_t TDeflateStream::Unpack(char* dst, std::size_t max) {
    z_stream& z = s_->in;
    z.next_in = reinterpret_cast<Bytef*>(s_->fed.data() + s_->taken);
    z.avail_in = static_cast<uInt>(s_->fed.size() - s_->taken);
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(max);
    // Output inflate holds back from an earlier call comes even without new input.
    const int r = inflate(&z, Z_SYNC_FLUSH);
    s_->taken = s_->fed.size() - z.avail_in;
    const auto got = static_cast<std::ptrdiff_t>(max - z.avail_out);
    if (r == Z_OK || r == Z_BUF_ERROR)
        return got;
    // The stream's end (the peer stopped compressing) or damaged data: nothing after it can be read.
    return got > 0 ? got : -1;
}

} // namespace vr
