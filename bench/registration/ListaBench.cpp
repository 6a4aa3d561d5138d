// bench_cadastro_lista: the registration tool's module list with a large receiver table. Loads
// N modules as the table answers bring them (identifier order) and sorts the list by on-line
// state, against the straightforward forms measured in the same run: a scan for the insertion
// place of every entry, and an exchange (bubble) sort of neighbours.
//
//   bench_cadastro_lista [N]       (default 30000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "registration/ListaKorvex.h"

using korvex::cadastro::EntradaKorvex;
using korvex::cadastro::ListaKorvex;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The reference: the insertion place found by scanning from the front.
void scanInsert(std::vector<std::unique_ptr<EntradaKorvex>>& v, const EntradaKorvex& e) {
    auto it = v.begin();
    for (; it != v.end(); ++it) {
        if ((*it)->id == e.id) return;
        if ((*it)->id > e.id) break;
    }
    v.insert(it, std::make_unique<EntradaKorvex>(e));
}

// The reference: exchange strictly out-of-order neighbours until none is left.
void bubbleByOnline(std::vector<std::unique_ptr<EntradaKorvex>>& v) {
    for (std::size_t n = v.size(); n > 1; --n) {
        bool swapped = false;
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (v[i]->online && !v[i + 1]->online) {
                std::swap(v[i], v[i + 1]);
                swapped = true;
            }
        if (!swapped) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 30000;
    std::vector<EntradaKorvex> table;
    for (int i = 0; i < n; ++i) table.push_back({i % 65536, 60, i % 3 == 0});

    auto t0 = Clock::now();
    ListaKorvex lista;
    for (const auto& e : table) lista.AddEntry(e);
    const double load = seconds(t0);

    t0 = Clock::now();
    std::vector<std::unique_ptr<EntradaKorvex>> ref;
    for (const auto& e : table) scanInsert(ref, e);
    const double loadRef = seconds(t0);

    t0 = Clock::now();
    lista.SortByColumn(ListaKorvex::ColOnline);
    const double sort = seconds(t0);

    t0 = Clock::now();
    bubbleByOnline(ref);
    const double sortRef = seconds(t0);

    bool same = lista.Count() == static_cast<int>(ref.size());
    for (int i = 0; same && i < lista.Count(); ++i)
        same = lista.EntryAt(i)->id == ref[i]->id && lista.EntryAt(i)->online == ref[i]->online;

    std::printf("modules: %d (one in three on line), one thread\n", n);
    std::printf("load in identifier order: %.4f s; scanning reference %.4f s; ratio %.4f\n", load,
                loadRef, load / loadRef);
    std::printf("sort by on-line state:    %.4f s; exchange-sort reference %.4f s; ratio %.4f\n",
                sort, sortRef, sort / sortRef);
    std::printf("same order as the reference: %s\n", same ? "yes" : "NO");
    return 0;
}
