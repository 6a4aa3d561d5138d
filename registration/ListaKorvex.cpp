#include "registration/ListaKorvex.h"

#include <algorithm>
#include <utility>

namespace korvex::cadastro {

bool ListaKorvex::AddEntry(const EntradaKorvex& e) {
    auto it = entries_.begin();
    if (idOrdered_) {
        // In identifier order the first greater entry is found by halving (a table of tens of
        // thousands of modules loads in one pass).
        it = std::lower_bound(entries_.begin(), entries_.end(), e.id,
                              [](const auto& a, std::int32_t id) { return a->id < id; });
        if (it != entries_.end() && (*it)->id == e.id) return false;
    } else {
        // Sorted by another column: an identifier met after a greater one is still a duplicate.
        if (IndexOfId(e.id) >= 0) return false;
        while (it != entries_.end() && (*it)->id <= e.id) ++it;
    }
    entries_.insert(it, std::make_unique<EntradaKorvex>(e));
    return true;
}

bool ListaKorvex::RemoveId(std::int32_t id) {
    int i = IndexOfId(id);
    if (i < 0) return false;
    entries_.erase(entries_.begin() + i);
    return true;
}

bool ListaKorvex::ChangeId(std::int32_t oldId, std::int32_t newId, std::int32_t timeout) {
    int from = IndexOfId(oldId);
    if (from < 0) return false;
    int other = IndexOfId(newId);
    if (other >= 0 && other != from) return false;
    if (entries_[from]->id != newId) idOrdered_ = false;
    entries_[from]->id = newId;
    entries_[from]->timeout = timeout;
    return true;
}

void ListaKorvex::ClearAll() {
    entries_.clear();
    idOrdered_ = true;
}

void ListaKorvex::SetOnline(std::int32_t id, bool online) {
    int i = IndexOfId(id);
    if (i >= 0)
        entries_[i]->online = online;
    else
        AddEntry({id, 0, online});
}

int ListaKorvex::IndexOfId(std::int32_t id) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->id == id) return static_cast<int>(i);
    return -1;
}

const EntradaKorvex* ListaKorvex::EntryAt(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return entries_[index].get();
}

int ListaKorvex::CountOnline() const {
    int n = 0;
    for (const auto& e : entries_) n += e->online ? 1 : 0;
    return n;
}

void ListaKorvex::SortByColumn(int column) {
    if (column < ColId || column > ColTimeout) return;
    if (column == sortColumn_) {
        ascending_ = !ascending_;
    } else {
        sortColumn_ = column;
        ascending_ = true;
    }
    auto key = [column](const EntradaKorvex& e) -> std::int64_t {
        switch (column) {
            case ColId:
                return e.id;
            case ColOnline:
                return e.online ? 1 : 0;
            default:
                return e.timeout;
        }
    };
    // A stable sort gives exactly what exchanging strictly out-of-order neighbours gives (equal
    // keys keep their order), without its quadratic time on large tables.
    std::stable_sort(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
        return ascending_ ? key(*a) < key(*b) : key(*a) > key(*b);
    });
    idOrdered_ = column == ColId && ascending_;
}

}  // namespace korvex::cadastro
