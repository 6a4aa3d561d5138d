// The engine's exports through dlopen of <build>/bin/libKorvexDll.so.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/loader/EngineLibrary.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;

namespace {

using korvex::test::closedByPeer;
using korvex::test::connectTo;
using korvex::test::localPort;
using korvex::test::waitUntil;
int freePort() {
    return korvex::test::freeListenPort();
}

// Path of the built library under the build's bin directory; every test here loads it from there.
const std::string kLibrary = std::string(KORVEX_BIN_DIR) + "/libKorvexDll.so";

// Sockets in LISTEN state on the port, from the kernel's table.
int listeningSockets(int port) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int n = 0;
    // Skips the table's header row.
    std::fgets(line, sizeof line, f);
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0, state = 0;
        char local[64];
        // Port and state are hexadecimal in this table, and state 0x0A is LISTEN. Only IPv4
        // sockets are listed in this file.
        if (std::sscanf(line, "%*d: %63[0-9A-Fa-f]:%x %*s %x", local, &local_port, &state) == 3 &&
            static_cast<int>(local_port) == port && state == 0x0A) {
            ++n;
        }
    }
    std::fclose(f);
    return n;
}

// The library, loaded for one test and unloaded after it.
class Library : public korvex::EngineLibrary {
  public:
    // Loads in the constructor; tests check loaded() rather than failing here.
    Library() { Load(kLibrary); }
    bool loaded() const { return Loaded(); }
    template <typename F>
    F fn(const char* name) {
        // Casts the symbol address to F without any check of its signature.
        return reinterpret_cast<F>(Symbol(name));
    }
};

// Every export, bound by name.
struct Api : korvex::EngineApi {
    explicit Api(Library& l) { l.BindAll(*this); }
};

// The complete C interface. OnlyTheCInterfaceIsVisible requires the library's defined dynamic
// symbols to equal this list exactly, so an export added to the library must be added here too.
const std::vector<std::string> kExports = {"Versao",
                                           "setPort",
                                           "setMaxConnections",
                                           "setMaxSilence",
                                           "setMaxPorEndereco",
                                           "setMaxPendentesPorEndereco",
                                           "setRecusarModoAberto",
                                           "startKorvexServer",
                                           "stopKorvexServer",
                                           "Status",
                                           "startFarlinkServer",
                                           "stopFarlinkServer",
                                           "autoServer",
                                           "corrigeFusoHorario",
                                           "GerarListaIPs",
                                           "Execute",
                                           "setReceptorEventos",
                                           "setConferidorSenhas",
                                           "setAjustaSenhas",
                                           "setTrataErros",
                                           "setTrataErrosEx",
                                           "setEstadoOnline",
                                           "setRetornoExecute",
                                           "setCloudIdZept",
                                           "setConfirmaEventos"};

class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.loaded()) << lib.Error();
        api = std::make_unique<Api>(lib);
    }
    Library lib;
    std::unique_ptr<Api> api;
};

}  // namespace

TEST(ApiExports, OnlyTheCInterfaceIsVisible) {
    // nm prints value, type letter and name for each defined dynamic symbol; the scan skips the
    // value and keeps the name.
    std::string cmd = "nm -D --defined-only '" + kLibrary + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> defined;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        char type = 0;
        char name[900];
        if (std::sscanf(line, "%*s %c %899s", &type, name) == 2) defined.insert(name);
    }
    ::pclose(p);
    // Comparing whole sets catches both missing exports and any other visible symbol, such as C++
    // names.
    EXPECT_EQ(defined, std::set<std::string>(kExports.begin(), kExports.end()));
    Library lib;
    ASSERT_TRUE(lib.loaded());
    // Each name must also resolve in a freshly loaded library.
    for (const auto& name : kExports) EXPECT_NE(lib.fn<void*>(name.c_str()), nullptr) << name;
}

TEST_F(ApiTest, VersionFirstAndSettersAnswerZero) {
    // 910 is the version reported. Status is 0 before any server starts, and every callback setter
    // answers 0 even for null.
    EXPECT_EQ(api->Versao(), 910);
    EXPECT_EQ(api->Status(), 0);
    EXPECT_EQ(api->setReceptorEventos(nullptr), 0);
    EXPECT_EQ(api->setConferidorSenhas(nullptr), 0);
    EXPECT_EQ(api->setAjustaSenhas(nullptr), 0);
    EXPECT_EQ(api->setTrataErros(nullptr), 0);
    EXPECT_EQ(api->setTrataErrosEx(nullptr), 0);
    EXPECT_EQ(api->setEstadoOnline(nullptr), 0);
    EXPECT_EQ(api->setRetornoExecute(nullptr), 0);
    EXPECT_EQ(api->setCloudIdZept(nullptr), 0);
    EXPECT_EQ(api->setConfirmaEventos(nullptr), 0);
    // Texts that are not there are taken as empty.
    api->autoServer(nullptr, nullptr, 1);
    api->GerarListaIPs(nullptr);
    // 25 hours is out of range, and the call just returns; TimeZoneCorrectionIsClamped checks what
    // is stored.
    api->corrigeFusoHorario(25, 0);
    api->setMaxSilence(600);
}

TEST_F(ApiTest, StatusFollowsStartAndStopAndStartTwiceKeepsOneSocket) {
    int port = freePort();
    api->setPort(port);
    EXPECT_EQ(api->Status(), 0);
    EXPECT_EQ(api->startKorvexServer(), 0);
    EXPECT_EQ(api->Status(), 1);
    // A second start while listening answers 0 and leaves exactly one listening socket on the
    // port, as counted from the kernel table.
    EXPECT_EQ(api->startKorvexServer(), 0);
    EXPECT_EQ(api->Status(), 1);
    EXPECT_EQ(listeningSockets(port), 1);
    EXPECT_EQ(api->stopKorvexServer(), 0);
    EXPECT_EQ(api->Status(), 0);
    // Polled rather than checked once, since the listening socket may still be listed shortly
    // after stop returns.
    EXPECT_TRUE(waitUntil([&] { return listeningSockets(port) == 0; }));
    // Stopping an already stopped server also answers 0.
    EXPECT_EQ(api->stopKorvexServer(), 0);
    // Started again: a new socket on the same port.
    EXPECT_EQ(api->startKorvexServer(), 0);
    EXPECT_EQ(api->Status(), 1);
    int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    ::close(fd);
    api->stopKorvexServer();
}

TEST_F(ApiTest, StartFailsWhenThePortIsTaken) {
    // Binds port 0 so the kernel picks a free port, reads it back with getsockname and hands it to
    // the engine already taken.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(blocker, 1);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    api->setPort(ntohs(a.sin_port));
    errno = 0;
    // Start answers 1 with errno at EADDRINUSE and Status stays 0. The relay start on the same
    // port answers 1 too.
    EXPECT_EQ(api->startKorvexServer(), 1);
    EXPECT_EQ(errno, EADDRINUSE) << "the host can say why";
    EXPECT_EQ(api->Status(), 0);
    EXPECT_EQ(api->startFarlinkServer(ntohs(a.sin_port), "senha"), 1);
    ::close(blocker);
    // Once the blocker is closed the same port binds, so the failed start left nothing behind that
    // blocks a retry.
    EXPECT_EQ(api->startKorvexServer(), 0);
    EXPECT_EQ(api->Status(), 1);
}

TEST_F(ApiTest, ExecuteRefusesBadTypesAndModulesNotOnLine) {
    struct Case {
        std::uint8_t type;
        int result;
    };
    // Types 0, 1, 128, 200, 240 and 255 are refused with 4 before the module is looked at. Types 2
    // and 127 get 1 because 0x1A2B is not on line, and a null record gives 4.
    for (Case c : {Case{1, 4}, Case{0, 4}, Case{128, 4}, Case{200, 4}, Case{240, 4}, Case{255, 4},
                   Case{2, 1}, Case{127, 1}}) {
        std::uint8_t rec[4] = {0, c.type, 0, 0};
        EXPECT_EQ(api->Execute(rec, 0x1A2B), c.result) << int(c.type);
    }
    EXPECT_EQ(api->Execute(nullptr, 1), 4);
}

TEST_F(ApiTest, ConnectionListWithAndWithoutConnections) {
    korvex::test::TempDir dir;
    auto path = dir / "lista.txt";
    int port = freePort();
    api->setPort(port);
    ASSERT_EQ(api->startKorvexServer(), 0);
    api->GerarListaIPs(path.string().c_str());
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
    // The header line is written even with no connection, and every line ends in CRLF.
    const std::string header = "ID ZEPT\tENDERE\xC7O\tPORTA\r\n";
    EXPECT_EQ(korvex::test::readFile(path), header);

    // Connections that have not identified themselves show an empty identifier.
    int a = connectTo(port);
    int b = connectTo(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // One row per connection in the order they were made: an empty identifier, the loopback
    // address and the client's own port.
    const std::string expected = header + "\t127.0.0.1\t" + std::to_string(localPort(a)) + "\r\n" +
                                 "\t127.0.0.1\t" + std::to_string(localPort(b)) + "\r\n";
    // Written on the listener's next pass; asked again until both connections are placed.
    ASSERT_TRUE(waitUntil([&] {
        // Removing the file first makes the exists check wait for the new list, not the previous
        // one.
        std::filesystem::remove(path);
        api->GerarListaIPs(path.string().c_str());
        if (!waitUntil([&] { return std::filesystem::exists(path); })) return false;
        return korvex::test::readFile(path) == expected;
    }));
    ::close(a);
    ::close(b);
}

TEST_F(ApiTest, ConnectionLimitAppliesToTheModulePort) {
    int port = freePort();
    api->setPort(port);
    // A limit of one connection on the module port.
    api->setMaxConnections(1);
    ASSERT_EQ(api->startKorvexServer(), 0);
    int a = connectTo(port);
    ASSERT_GE(a, 0);
    korvex::test::TempDir dir;
    auto path = dir / "l.txt";
    // Wait until the first one is placed; a second one takes its place, as it has not logged in
    // (a connection limit must not let idle connections lock the modules out).
    ASSERT_TRUE(waitUntil([&] {
        std::filesystem::remove(path);
        api->GerarListaIPs(path.string().c_str());
        waitUntil([&] { return std::filesystem::exists(path); });
        return korvex::test::readFile(path).find("127.0.0.1") != std::string::npos;
    }));
    // With the limit reached, b is accepted and the older connection a, which never logged in, is
    // closed by the engine.
    int b = connectTo(port);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(closedByPeer(a));
    ::close(a);
    ::close(b);
}

TEST(ApiLifecycle, UnloadWhileListeningShutsDownCleanly) {
    int port = freePort();
    // The relay needs a port different from the module port.
    int relayPort = freePort();
    while (relayPort == port) relayPort = freePort();
    int a = -1, r = -1;
    {
        Library lib;
        ASSERT_TRUE(lib.loaded());
        Api api(lib);
        api.setPort(port);
        ASSERT_EQ(api.startKorvexServer(), 0);
        ASSERT_EQ(api.startFarlinkServer(relayPort, "segredo"), 0);
        a = connectTo(port);
        r = connectTo(relayPort);
        ASSERT_GE(a, 0);
        ASSERT_GE(r, 0);
        // The relay greets at once, so the connection is surely placed.
        char greeting[16];
        // MSG_WAITALL makes recv return only after all 16 greeting bytes have come, so the relay
        // session exists.
        ASSERT_EQ(::recv(r, greeting, sizeof greeting, MSG_WAITALL), 16);
    }
    // Every connection was closed and both ports are free again.
    EXPECT_TRUE(closedByPeer(a));
    EXPECT_TRUE(closedByPeer(r));
    ::close(a);
    ::close(r);
    // No listener remains on either port after the library went out of scope.
    EXPECT_EQ(listeningSockets(port), 0);
    EXPECT_EQ(listeningSockets(relayPort), 0);

    // Loaded again: a fresh engine.
    Library again;
    ASSERT_TRUE(again.loaded());
    Api api(again);
    // The reloaded library starts with its server stopped, so no state from the first load
    // survives.
    EXPECT_EQ(api.Status(), 0);
    api.setPort(port);
    EXPECT_EQ(api.startKorvexServer(), 0);
    EXPECT_EQ(api.Status(), 1);
}

TEST(ApiLifecycle, RepeatedLoadAndUnload) {
    for (int i = 0; i < 20; ++i) {
        Library lib;
        ASSERT_TRUE(lib.loaded());
        Api api(lib);
        EXPECT_EQ(api.Status(), 0);
        if (i % 2 == 0) {
            // Port 0 lets the system pick one; every other pass unloads with a listener running
            // and the rest unload idle.
            api.setPort(0);
            EXPECT_EQ(api.startKorvexServer(), 0);
        }
    }
}
