// The sync link: enciphered blocks of any content collected into messages, and every reader of
// a message's fields over each message collected.
#include <span>

#include "common/crypto/Chaves.h"
#include "common/sync/SyncCodec.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvex;
    using namespace korvex::sync;
    static crypto::TRijndael cipher(crypto::chavesPadrao().sincronismo.data());
    if (size == 0) return 0;
    // The first byte picks the limit: the service's message buffer or the whole 16-bit length.
    Collector collector((data[0] & 1) ? kServerMessageLimit : kMessageLimit);
    std::span<const std::uint8_t> in(data + 1, size - 1);
    while (!in.empty()) {
        std::size_t used = 0;
        const auto result = collector.collect(cipher, in, used);
        fuzz::check(used <= in.size() && used % kBlock == 0, "whole blocks taken");
        if (result == Collector::Result::TooLong || result == Collector::Result::Unreadable) break;
        if (result == Collector::Result::Incomplete && used == 0) break;
        in = in.subspan(used);
        if (result != Collector::Result::Complete) continue;
        const auto m = collector.message();
        fuzz::check(m.size() == totalLength(m), "a message is as long as it says");
        (void)codeOf(m);
        (void)dataOf(m);
        (void)peerKindOf(m);
        (void)resultOf(m);
        (void)readId24(m, 3);
        (void)readIdField(m, 3);
        (void)tableRecordsOf(m);
        (void)tableAnswerContinues(m);
        const auto text = eventTextOf(m);
        bool repeated = false;
        const auto line = stripRepeat(text, repeated);
        if (auto e = eventFromLogLine(line))
            (void)subscriberText(subscriberLine(e->record, e->source));
        (void)idNumber(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
    }
    return 0;
}
