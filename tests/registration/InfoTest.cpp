// The module information query: the decoding of answer frames, and the relay client against
// the receiver program with a simulated module answering.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "registration/InfoDecoder.h"
#include "registration/KorvexClient.h"
#include "tests/registration/ReceiverSetup.h"
#include "tests/support/Loopback.h"
#include "tools/modsim/ModSim.h"

namespace korvex::cadastro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A frame of one record from module 00A1: length, module, then the record bytes.
Bytes frame(const Bytes& record) {
    // For example, record {1, 0, 0} gives {0, 9, 0, 0, 0, 0xA1, 1, 0, 0]. The second byte counts
    // the six header bytes plus the record, and the first byte stays 0, so only records up to 249
    // bytes fit.
    Bytes f;
    f.reserve(6 + record.size());
    f.push_back(0);
    f.push_back(static_cast<std::uint8_t>(6 + record.size()));
    for (std::uint8_t b : {0, 0, 0, 0xA1}) f.push_back(b);
    for (std::uint8_t b : record) f.push_back(b);
    return f;
}

// An information answer record: panel model (20 bytes), module type (20), protocol level.
Bytes infoRecord(const std::string& model, const std::string& type, int level) {
    // The payload is 41 zero bytes, with the model at offset 0 and the type at offset 20, so names
    // shorter than 20 bytes are zero-padded.
    Bytes p(41, 0);
    std::copy(model.begin(), model.end(), p.begin());
    std::copy(type.begin(), type.end(), p.begin() + 20);
    p[40] = static_cast<std::uint8_t>(level);
    // The record starts with its payload size, 41, followed by type byte 2.
    Bytes r = {static_cast<std::uint8_t>(p.size()), 2};
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A means answer record: three header bytes, then flags, kind and signal per means.
Bytes meansPayload(const std::vector<std::array<std::uint8_t, 3>>& means) {
    Bytes p = {1, 0, 1};
    for (const auto& m : means) p.insert(p.end(), m.begin(), m.end());
    return p;
}
Bytes meansRecord(const std::vector<std::array<std::uint8_t, 3>>& means) {
    Bytes p = meansPayload(means);
    // The size is split around type byte 51, low byte first and high byte after it. Two means give
    // a payload of 3 + 6 = 9 bytes, so the record starts {9, 51, 0}.
    Bytes r = {static_cast<std::uint8_t>(p.size()), 51, static_cast<std::uint8_t>(p.size() >> 8)};
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

// One decoding case holds the frame, the log lines expected after the hex dump, and the expected
// status, bar text and means request.
struct DecodeCase {
    const char* name;
    Bytes frame;
    std::vector<std::string> log;  // after the hex line
    std::string status;            // "" when unchanged
    std::string bar;
    bool askMeans;
};
// Cases can leave out status, bar and the means request, which then default to empty and false.
DecodeCase dc(const char* name, Bytes frame, std::vector<std::string> log, std::string status = {},
              std::string bar = {}, bool askMeans = false) {
    return {name, std::move(frame), std::move(log), std::move(status), std::move(bar), askMeans};
}

// Test output shows the case name instead of every byte of the frame.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Besides well-formed answers, the table covers frames that end early. A means count larger than
// the frame yields only the means present. A frame with nothing past the record's first byte
// yields only the hex line. A cut-off information record still decodes the bytes it holds.
const DecodeCase kDecode[] = {
    dc("NoAnswerInTime", frame({1, 0, 0}),
       {"M\xF3"
        "dulo n\xE3o respondeu, abortou o processo por timeout"},
       "ERRO"),
    dc("NotSupported", frame({1, 0, 1}),
       {"M\xF3"
        "dulo n\xE3o suporta o tipo de servi\xE7o ou comando"},
       "ERRO"),
    dc("CouldNotExecute", frame({1, 0, 2}),
       {"M\xF3"
        "dulo n\xE3o conseguiu executar o comando"},
       "ERRO"),
    dc("InformationOfAKorvexPlus", frame(infoRecord("PAINEL 16", "KORVEX plus", 3)),
       {"Get Info: PAINEL 16 - KORVEX plus BID:3"}, " - "),
    dc("InformationOfAKxAsksForTheMeans", frame(infoRecord("PAINEL 16", "KX16Z", 4)),
       {"Get Info: PAINEL 16 - KX16Z BID:4"}, "Modelo KX, requisitando meios...", "", true),
    dc("TwoMeansGprsOnLineAndEthernetAuthenticating",
       frame(meansRecord({{0, 0x16, 31}, {0, 0x25, 0xFF}})),
       {"2 meios detectados.", "Meio 1: GPRS - On Line Sinal: 96%  (-53.48 dBm)",
        "Meio 2: Ethernet - Autenticando no servidor"},
       " Sinal: 96%  (-53.48 dBm)"),
    dc("FailureFlagsAndAStateWithoutName", frame(meansRecord({{0x05, 0x0C, 0xFF}})),
       {"1 meios detectados.",
        "Meio 1: Linha Telef\xF4nica, Falha de linha telef\xF4nica Falha de m\xF3"
        "dulo de "
        "comunica\xE7\xE3o  - Estado 12"},
       " - "),
    dc("UnknownMeansKind", frame(meansRecord({{0, 0x40, 0}})),
       {"1 meios detectados.", "Meio 1: Meio desconhecido - Em Repouso Sinal: 0%  (-113 dBm)"},
       " Sinal: 0%  (-113 dBm)"),
    dc("MeansCountBeyondTheFrameStopsAtItsEnd", frame({200, 51, 0, 1, 0, 1, 0, 0x16, 31}),
       {"65 meios detectados.", "Meio 1: GPRS - On Line Sinal: 96%  (-53.48 dBm)"},
       " Sinal: 96%  (-53.48 dBm)"),
    dc("ModuleOffline", frame({1, 0xFF, 1}), {},
       "M\xF3"
       "dulo OFFLINE"),
    dc("TypeRefused", frame({1, 0xFF, 2}), {},
       "M\xF3"
       "dulo n\xE3o suporta o comando"),
    dc("LoginAccepted", frame({1, 0xFF, 0x10}), {}, "", "Conectado ao KORVEX receiver"),
    dc("LoginRefused", frame({1, 0xFF, 0x20}), {}, "", "DESCONECTADO"),
    dc("SessionEnded", quadroDesconectado(), {}, "", "DESCONECTADO"),
    dc("OtherTypeOnlyLogged", frame({1, 3, 0}), {}),
    dc("ShortFrame", Bytes{0, 7, 0, 0, 0, 0xA1, 1}, {}),
    dc("InformationCutShort", frame({41, 2, 'P', 'X'}), {"Get Info: PX -  BID:0"}, " - "),
};

class InfoDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(InfoDecode, Run) {
    const auto& c = GetParam();
    InfoResultado r = decodificarInfo(c.frame);
    // The first log line is always the whole frame in upper-case hex, checked against the dump
    // built here; for example, bytes {0, 9} give "0009".
    ASSERT_FALSE(r.log.empty());
    std::string hex;
    for (auto b : c.frame) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        hex += h;
    }
    EXPECT_EQ(r.log[0], hex);
    EXPECT_EQ(std::vector<std::string>(r.log.begin() + 1, r.log.end()), c.log);
    // An absent status or bar compares as "", which is how the table spells unchanged.
    EXPECT_EQ(r.status.value_or(""), c.status);
    EXPECT_EQ(r.barra.value_or(""), c.bar);
    EXPECT_EQ(r.pedirMeios, c.askMeans);
}

// Each instance is named after its case, so case names must stay valid test-name identifiers.
INSTANTIATE_TEST_SUITE_P(Info, InfoDecode, ::testing::ValuesIn(kDecode),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InfoDecode, RequestsAndEquipmentLabel) {
    // The module number is written high byte first, so 0x1A2B becomes 0x1A, 0x2B after two zero
    // bytes, with 9 as the total length.
    EXPECT_EQ(pedidoInformacao(0x1A2B), (Bytes{0, 9, 0, 0, 0x1A, 0x2B, 1, 2, 0}));
    EXPECT_EQ(pedidoMeios(0x00A1), (Bytes{0, 14, 0, 0, 0, 0xA1, 5, 0x33, 0, 1, 0, 1, 0, 0x10}));
    auto r = decodificarInfo(frame(infoRecord("P", "KORVEX plus", 3)));
    EXPECT_EQ(r.equipamento.value_or(""), "Equipamento: KORVEX plus");
    EXPECT_EQ(nomeEstadoMeio(0), "Em Repouso");
    EXPECT_EQ(nomeEstadoMeio(10), "Transmitindo");
}

// Frames the client hands on, kept for the test thread.
struct Frames {
    // The mutex guards all, which the client's callback fills while the test thread reads it.
    std::mutex mu;
    std::vector<Bytes> all;
    void add(const Bytes& f) {
        std::lock_guard lk(mu);
        all.push_back(f);
    }
    // Whether a frame decodes to a log holding the text.
    bool logged(const std::string& text) {
        std::lock_guard lk(mu);
        for (const auto& f : all)
            for (const auto& l : decodificarInfo(f).log)
                if (l.find(text) != std::string::npos) return true;
        return false;
    }
    bool bar(const std::string& text) {
        std::lock_guard lk(mu);
        for (const auto& f : all)
            if (decodificarInfo(f).barra.value_or("") == text) return true;
        return false;
    }
};

TEST(KorvexClientLive, AsksAModuleForItsInformationAndMeans) {
    test::LiveReceiver rx({{"00A1", 60, "1234"}});
    ASSERT_TRUE(rx.start());
    Frames frames;
    // The callback needs the client to send the means request, but the client does not exist yet
    // when the callback is made. self is filled right after construction, and a means request can
    // only follow the information request sent later.
    KorvexClient* self = nullptr;
    KorvexClient client([] { return std::string("127.0.0.1"); }, [&] { return rx.relayPort; },
                        [] { return std::string("segredo"); },
                        [&](const Bytes& f) {
                            frames.add(f);
                            // The window asks for the means of a KX module from here.
                            if (decodificarInfo(f).pedirMeios) self->sendFrame(pedidoMeios(0xA1));
                        });
    self = &client;
    ASSERT_TRUE(test::waitUntil([&] { return client.connected(); })) << rx.log();
    EXPECT_TRUE(frames.bar("Conectado ao KORVEX receiver"));
    modsim::RunConfig rc;
    rc.port = rx.modulePort;
    rc.firstModule = 0xA1;
    rc.module.password = 1234;
    rc.module.typeLetter = 'V';  // a KX16Z: the engine answers the information request itself
    // The simulated module answers a record of type 51, the type meansRecord uses, with two means.
    rc.module.recordAnswers[51] = meansPayload({{0, 0x16, 31}, {0x05, 0x02, 0xFF}});
    modsim::ModSim m(rc);
    m.start();
    ASSERT_TRUE(m.waitLoggedIn(1, 20s)) << rx.log();

    ASSERT_TRUE(client.sendFrame(pedidoInformacao(0xA1)));
    // The engine answers for the KX16Z itself, so both model and type read KX16Z. That answer sets
    // pedirMeios, and the callback then sends the means request.
    EXPECT_TRUE(test::waitUntil([&] { return frames.logged("Get Info: KX16Z - KX16Z BID:3"); }));
    EXPECT_TRUE(test::waitUntil([&] { return frames.logged("2 meios detectados."); }));
    EXPECT_TRUE(frames.logged("Meio 1: GPRS - On Line Sinal: 96%  (-53.48 dBm)"));
    EXPECT_TRUE(
        frames.logged("Meio 2: Linha Telef\xF4nica, Falha de linha telef\xF4nica Falha de "
                      "m\xF3"
                      "dulo de comunica\xE7\xE3o  - Iniciando conex\xE3o"));

    // A module that is not on line.
    ASSERT_TRUE(client.sendFrame(pedidoInformacao(0xB2)));
    // Module 00B2 is not on line, so the newest frame must carry the offline status. The mutex is
    // taken directly because Frames has no helper for status.
    EXPECT_TRUE(test::waitUntil([&] {
        std::lock_guard lk(frames.mu);
        return decodificarInfo(frames.all.back()).status.value_or("") ==
               "M\xF3"
               "dulo OFFLINE";
    }));
    m.stop();
    client.stop();
}

TEST(KorvexClientLive, WrongPasswordAndLostReceiverSayDisconnected) {
    test::LiveReceiver rx;
    ASSERT_TRUE(rx.start());
    Frames frames;
    KorvexClient wrong([] { return std::string("127.0.0.1"); }, [&] { return rx.relayPort; },
                       [] { return std::string("errada"); },
                       [&](const Bytes& f) { frames.add(f); });
    // A wrong password must end in the DESCONECTADO bar without the client ever counting as
    // connected.
    ASSERT_TRUE(test::waitUntil([&] { return frames.bar("DESCONECTADO"); })) << rx.log();
    EXPECT_FALSE(wrong.connected());
    // sendFrame reports failure while no session is up.
    EXPECT_FALSE(wrong.sendFrame(pedidoInformacao(1)));
    wrong.stop();

    Frames f2;
    KorvexClient right([] { return std::string("127.0.0.1"); }, [&] { return rx.relayPort; },
                       [] { return std::string("segredo"); }, [&](const Bytes& f) { f2.add(f); });
    ASSERT_TRUE(test::waitUntil([&] { return right.connected(); }));
    // Killing the receiver must turn the bar to DESCONECTADO and connected() to false.
    rx.kill9();
    EXPECT_TRUE(test::waitUntil([&] { return f2.bar("DESCONECTADO") && !right.connected(); }));
    // Back again: the session is taken up without anybody asking.
    ASSERT_TRUE(rx.start());
    // right is not recreated, so this holds only if the client takes the session up again by
    // itself.
    EXPECT_TRUE(test::waitUntil([&] { return right.connected(); }, 30s)) << rx.log();
}

}  // namespace
}  // namespace korvex::cadastro
