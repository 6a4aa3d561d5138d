// One receiver's module table in a cluster, without the rest of the receiver: the table file of
// a folder and its ClusterTable. The tests run two of them as separate processes (the table is
// process-wide) and drive them through standard input, one command a line:
//
//   add ID TIMEOUT | timeout ID TIMEOUT | delete ID | reset ID   (ModuleEdits, as the tools)
//   password ID TEXT                                             (a password issued here)
//   -> "ok" once the local table holds the edit
//   show ID   -> "ID PASSWORD TIMEOUT" or "ID -" on standard output
//   state     -> "up" or "down", and the changes not yet in the bucket
//
// Arguments: folder, NATS URLs, name, replicas. The message log is standard error.
#include <iostream>
#include <sstream>
#include <string>

#include "common/sync/SyncCodec.h"
#include "receiver/cluster/ClusterTable.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"

using namespace korvex;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: cluster_node FOLDER URLS NAME REPLICAS\n";
        return 2;
    }
    TabelaKorvex::InitStatics();
    TabelaKorvex table(std::string(argv[1]) + "/modulos.xml");
    ClusterTable::Options o;
    o.servers = ClusterTable::SplitServers(argv[2]);
    o.name = argv[3];
    o.replicas = std::stoi(argv[4]);
    ClusterTable cluster(table, o);
    cluster.Start();
    ModuleEdits edits(table);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, id, arg;
        in >> cmd >> id >> arg;
        const std::uint16_t n = sync::idNumber(id);
        const auto number = [&] { return static_cast<std::uint16_t>(std::stoi(arg)); };
        if (cmd == "add") {
            edits.Add(n, number());
        } else if (cmd == "timeout") {
            edits.Change(n, n, number());
        } else if (cmd == "delete") {
            edits.Delete(n);
        } else if (cmd == "reset") {
            edits.ResetPassword(n);
        } else if (cmd == "password") {
            edits.StorePassword(n, arg);
        }
        if (cmd == "add" || cmd == "timeout" || cmd == "delete" || cmd == "reset" ||
            cmd == "password") {
            std::cout << "ok" << std::endl;
        } else if (cmd == "show") {
            auto lock = TabelaKorvex::Lock();
            KorvexEqtoPtr r = table.FindById(sync::idText(n));
            if (r)
                std::cout << r->ID << ' ' << r->PASSWORD << ' ' << r->TIMEOUT << std::endl;
            else
                std::cout << sync::idText(n) << " -" << std::endl;
        } else if (cmd == "state") {
            std::cout << (cluster.Connected() ? "up " : "down ") << cluster.Pending() << std::endl;
        }
    }
    cluster.Stop();
    return 0;
}
