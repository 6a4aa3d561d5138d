#pragma once

#include <string>
#include <vector>

namespace korvex {

// The legacy module table, the Paradox table Module_List (Module_List.DB with its index
// Module_List.PX) in the table's folder, read as the query
// "select ID_ZEPT , ESTADO, PW_ZEPT, DELAY from Module_List" gives it: every field as text.
class LegacyModuleList {
  public:
    struct Row {
        std::string ID_ZEPT;
        std::string ESTADO;
        std::string PW_ZEPT;
        std::string DELAY;
    };

    enum class State {
        Absent,      // no Module_List.DB in the folder
        Read,        // read; rows() holds every record in table order
        Unreadable,  // present but not a table this reader understands (error() says why)
    };

    // Looks for the files in a folder (empty: the working directory). Names are matched without
    // regard to case, as tables copied from other systems may carry any case.
    explicit LegacyModuleList(const std::string& folder);

    State read();
    State state() const { return state_; }
    const std::vector<Row>& rows() const { return rows_; }
    const std::string& error() const { return error_; }
    // Deletes Module_List.DB and Module_List.PX (those present).
    void removeFiles();

  private:
    std::string findFile(const std::string& name) const;

    std::string folder_;
    State state_ = State::Absent;
    std::vector<Row> rows_;
    std::string error_;
};

}  // namespace korvex
