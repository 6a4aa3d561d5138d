// The relay link: an enciphered stream of any content through the client's decoder (fed in
// pieces of varied size) and the engine's frame reader, and every frame through the readers of
// its fields and of a login.
#include <span>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/net/relay/RelayCodec.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvex;
    using namespace korvex::relay;
    static const auto keys = crypto::chavesPadrao();
    const std::uint8_t* key = keys.farlink.data();
    if (size == 0) return 0;
    // The first byte sets the piece size of the client's decoder.
    const std::size_t piece = 1 + data[0] % 64;
    std::span<const std::uint8_t> stream(data + 1, size - 1);

    FrameDecoder decoder(key);
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        if (!decoder.feed(stream.data() + at, n, frames)) break;
    }
    for (const auto& f : frames) {
        fuzz::check(f.size() >= 6 && f.size() <= kMaxFrame, "frames within their bounds");
        (void)frameModule(f);
        (void)controlCode(f);
        for (const auto& r : frameRecords(f)) (void)commandRecordSize(r);
        const Login login = parseLogin(f);
        for (const auto& p : login.passwords) fuzz::check(p.size() <= f.size(), "password inside");
    }

    // The engine's reader over its own buffer, in place.
    std::vector<std::uint8_t> buf(stream.begin(), stream.end());
    FrameReader reader(key, 2);
    std::size_t start = 0;
    while (start < buf.size()) {
        const auto next =
            reader.next(std::span<std::uint8_t>(buf.data() + start, buf.size() - start));
        if (next.state != FrameReader::State::Complete) break;
        fuzz::check(next.consumed % 16 == 0 && next.consumed >= next.length, "whole blocks");
        fuzz::check(start + next.consumed <= buf.size(), "inside the buffer");
        (void)parseLogin(std::span<const std::uint8_t>(buf.data() + start, next.length));
        start += next.consumed;
    }
    return 0;
}
