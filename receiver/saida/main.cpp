// korvex-saida: the monitoring output of a cluster of receivers. It delivers the cluster's event
// stream to the monitoring software on a serial line or a TCP port, with the frames,
// acknowledgement and retries of the receiver's own monitoring output.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "common/util/CommandLine.h"
#include "common/util/Log.h"
#include "receiver/cluster/ClusterTable.h"
#include "receiver/config/Configuracao.h"
#include "receiver/saida/StreamOutput.h"

// The settings are built only after the --dir change of folder below, so they are built in that
// folder; parsing comes first so that --help or a bad option ends the program before any folder,
// signal or thread is touched.
int main(int argc, char** argv) {
    // A peer that closes its TCP connection then makes a write fail with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::umask(077);
    std::string dir;
    std::string servers;
    // The default consumer also names the connection when --nome is not given, e.g. "korvex-saida
    // saida".
    std::string consumer = "saida";
    std::string name;
    CLI::App app(
        "korvex-saida: delivers the events of a cluster of receivers (the NATS JetStream stream "
        "KORVEX_EVENTOS) to the monitoring software, with the frames, acknowledgement and "
        "retries of the receiver's monitoring output. Every korvex-saida on the same consumer "
        "shares its work: one delivers at a time, in order; when one dies another goes on.",
        "korvex-saida");
    app.add_option("--dir", dir,
                   "the output's folder, holding Configuracao.ini: [serial] (the line, the model, "
                   "timeouttx, seguraeventos), [servidor] (ACK, HeartBeat, TempHeartBeat, "
                   "Cliente) and [cluster] (Servidores, Credenciais, Replicas); default: the "
                   "working directory");
    app.add_option("--servidores", servers,
                   "NATS URLs separated by commas, instead of [cluster] Servidores");
    app.add_option("--consumidor", consumer,
                   "the stream's consumer shared by the outputs that stand in for each other")
        ->capture_default_str();
    app.add_option("--nome", name, "this output's name on the NATS connection");
    // A result of zero or more ends the program at once with that code; a negative one lets it go
    // on.
    if (int code = korvex::cli::parse(app, argc, argv, 2, korvex::cli::Language::English);
        code >= 0)
        return code;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        korvex::Log::toStderr(korvex::Severity::Error, "korvex-saida: cannot use the folder " +
                                                           dir + ": " + std::strerror(errno));
        return 1;
    }
    // SIGTERM and SIGINT end the output in order, through a thread that waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread exists, so every thread made later inherits the mask and the two
    // signals reach the process only through the waiter's sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int code = 0;
    // When contained returns false, the second lambda's log line is the report and the exit code
    // becomes 1, whatever code holds.
    const bool ran = korvex::contained(
        [&] {
            korvex::Configuracao settings;
            korvex::StreamOutput::Options o;
            o.servers = korvex::ClusterTable::SplitServers(
                servers.empty() ? settings.cluster.Servidores.get() : servers);
            o.credentials = settings.cluster.Credenciais.get();
            o.setup.consumer = consumer;
            o.setup.replicas = settings.cluster.Replicas.load();
            o.name = name.empty() ? "korvex-saida " + consumer : name;
            if (o.servers.empty()) {
                korvex::Log::error(korvex::Area::Settings,
                                   "korvex-saida: nenhum servidor NATS ([cluster] Servidores em " +
                                       settings.arquivo() + ", ou --servidores).");
                code = 2;
                return;
            }
            korvex::StreamOutput output(settings, std::move(o));
            // The waiter refers to output, so it must be joined before output is destroyed; it is
            // declared after it and joined in this scope.
            std::thread waiter([&] {
                int sig = 0;
                sigwait(&stopSignals, &sig);
                output.Stop();
            });
            code = output.Run();
            // The waiter ends with a signal of our own when the output ended otherwise.
            pthread_kill(waiter.native_handle(), SIGTERM);
            waiter.join();
        },
        [&] { korvex::Log::failed(korvex::Area::Output, "korvex-saida"); });
    return ran ? code : 1;
}
