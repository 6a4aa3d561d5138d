#pragma once
// A peer of the sync link for tests: seals messages into a byte stream and reads the messages
// out of the other side's output.

#include <cstdint>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/crypto/TRijndael.h"
#include "common/net/ByteBuffer.h"
#include "common/sync/SyncCodec.h"

namespace korvex::test {

class SyncTestPeer {
  public:
    SyncTestPeer() : cipher_(crypto::chaves().sincronismo.data()) {}

    // Appends the message, sealed, to a stream.
    void put(net::ByteBuffer& stream, const sync::Bytes& message) {
        sync::Bytes s = sync::seal(cipher_, message);
        stream.append(s.data(), s.size());
    }
    // Takes every complete message out of a stream.
    std::vector<sync::Bytes> take(net::ByteBuffer& stream) {
        std::vector<sync::Bytes> out;
        for (;;) {
            std::size_t used = 0;
            auto r = collector_.collect(cipher_, stream.view(), used);
            stream.consume(used);
            if (r != sync::Collector::Result::Complete) break;
            out.emplace_back(collector_.message().begin(), collector_.message().end());
        }
        return out;
    }

  private:
    crypto::TRijndael cipher_;
    sync::Collector collector_;
};

// The codes of a list of messages.
inline std::vector<int> codes(const std::vector<sync::Bytes>& ms) {
    std::vector<int> c;
    for (const auto& m : ms) c.push_back(sync::codeOf(m));
    return c;
}

}  // namespace korvex::test
