#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace korvex::cadastro {

// One module as the tool lists it.
struct EntradaKorvex {
    std::int32_t id = 0;       // ID ZEPT, 0 to 0xFFFF
    std::int32_t timeout = 0;  // seconds, as the receiver reports it
    bool online = false;
};

// The tool's in-memory list of the receiver's modules, kept in identifier order as the
// receiver's table and changes arrive, and sortable by any of its three columns. Used on the
// user-interface thread only.
class ListaKorvex {
  public:
    enum Column { ColId = 0, ColOnline = 1, ColTimeout = 2 };

    // Inserts before the first entry with a greater identifier; false (nothing added) when the
    // list already holds the identifier.
    bool AddEntry(const EntradaKorvex& e);
    bool RemoveId(std::int32_t id);
    // False when another entry already has the new identifier or none has the old one.
    bool ChangeId(std::int32_t oldId, std::int32_t newId, std::int32_t timeout);
    void ClearAll();
    // Sets the flag, adding the identifier (time-out 0) when the list lacks it.
    void SetOnline(std::int32_t id, bool online);
    int IndexOfId(std::int32_t id) const;
    // None when the index is out of range.
    const EntradaKorvex* EntryAt(int index) const;
    int Count() const { return static_cast<int>(entries_.size()); }
    int CountOnline() const;

    // The current sort column reverses the direction; another one becomes the sort column,
    // ascending. Stable: equal keys keep their order.
    void SortByColumn(int column);
    // -1 until the first SortByColumn.
    int SortColumn() const { return sortColumn_; }
    bool Ascending() const { return ascending_; }

  private:
    std::vector<std::unique_ptr<EntradaKorvex>> entries_;
    int sortColumn_ = -1;
    bool ascending_ = true;
    bool idOrdered_ = true;  // the entries are in ascending identifier order
};

}  // namespace korvex::cadastro
