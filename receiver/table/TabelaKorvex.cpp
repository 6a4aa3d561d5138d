#include "receiver/table/TabelaKorvex.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/util/Files.h"
#include "common/util/Log.h"
#include "receiver/table/LegacyModuleList.h"
#include "receiver/table/ModuleXml.h"
#include "receiver/table/TableSalvage.h"

namespace korvex {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

const char* const kNotInitialised = "Erro, vari\xE1veis est\xE1ticas n\xE3o inicializadas";
const char* const kUnknownField = "????";

// The document, the list and the lookups that keep both cheap with tens of thousands of modules.
struct TableState {
    XMLDocument doc{true, tinyxml2::PRESERVE_WHITESPACE};
    std::vector<KorvexEqtoPtr> list;
    // The printed document was parsed back once. After that the document changes only through
    // the table's own operations (field texts, records added or removed), whose printed form
    // always loads, so later saves skip the check (it costs several times the print).
    bool printChecked = false;

    // Identifier -> position of its first record in the list. Rebuilt after anything that moves
    // records; a hit is checked against the record before it is trusted.
    std::unordered_map<std::string, std::size_t> listIndex;
    // Record -> identifier it was indexed under, to notice an identifier changed in place.
    std::unordered_map<const KorvexEqto*, std::string> indexedAs;
    bool listIndexValid = false;

    // Identifier -> first top-level node, walking from the first KORVEX element, whose ID_ZEPT
    // text is that identifier.
    std::unordered_map<std::string, XMLNode*> docIndex;
    bool docIndexValid = false;

    std::size_t lastFileSize = 0;  // size of the last file printed, to reserve the next one
};

struct Statics {
    std::recursive_mutex mu;  // the table lock; lives as long as the process
    bool ready = false;       // InitStatics ran and the last handle has not closed since
    int handles = 0;
    std::unique_ptr<TableState> state;
    std::atomic<bool> dirty{false};
    TabelaKorvex::LoadReport lastLoad;
    bool writeFailing = false;  // the last write failed and was said
};

Statics& statics() {
    static Statics* s = new Statics;  // never destroyed: threads may still reach it at exit
    return *s;
}

// Says why a table operation ended early (called inside a catch block).
void reportFailure(const char* operation) {
    std::string why = "erro desconhecido";
    try {
        throw;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
    }
    Log::error(Area::Table, std::string("Tabela de m\xF3"
                                        "dulos: ") +
                                operation + " interrompido: " + why);
}

// Optionally signed decimal integer, leading blanks allowed, within 32 bits; else 0.
std::int32_t readInt(const char* text) {
    if (!text) return 0;
    std::string_view t(text);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') return 0;
    }
    long long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(v);
}

std::string textOf(const XMLElement* e) {
    const char* t = e ? e->GetText() : nullptr;
    return t ? std::string(t) : std::string();
}

// Replaces the element's text: the old text node goes, a new one becomes the first child.
void setText(XMLDocument& doc, XMLElement* e, const std::string& text) {
    XMLNode* first = e->FirstChild();
    if (first && first->ToText()) e->DeleteChild(first);
    e->InsertFirstChild(doc.NewText(text.c_str()));
}

XMLElement* newField(XMLDocument& doc, const char* name, const std::string& text) {
    XMLElement* e = doc.NewElement(name);
    e->InsertFirstChild(doc.NewText(text.c_str()));
    return e;
}

void appendRecordElement(XMLDocument& doc, const std::string& id, const std::string& status,
                         const std::string& password, const std::string& timeout) {
    XMLElement* k = doc.NewElement("KORVEX");
    k->InsertEndChild(newField(doc, "ID_ZEPT", id));
    k->InsertEndChild(newField(doc, "STATUS", status));
    k->InsertEndChild(newField(doc, "PASSWORD", password));
    k->InsertEndChild(newField(doc, "TIMEOUT", timeout));
    doc.InsertEndChild(k);
}

// Every top-level KORVEX element, in document order. Other nodes are never records: were the
// nodes after the first KORVEX element records whatever they are, deleting that element would
// drop the records held by other elements before the next one at the next start.
template <typename Fn>
void walkRecords(XMLDocument& doc, Fn&& fn) {
    for (XMLElement* n = doc.FirstChildElement("KORVEX"); n;) {
        XMLElement* next = n->NextSiblingElement("KORVEX");
        if (!fn(n)) return;
        n = next;
    }
}

void rebuildDocIndex(TableState& st) {
    st.docIndex.clear();
    walkRecords(st.doc, [&](XMLNode* n) {
        // A node without an identifier cannot match any record; it is passed over.
        if (const XMLElement* id = n->FirstChildElement("ID_ZEPT"))
            st.docIndex.emplace(textOf(id), n);
        return true;
    });
    st.docIndexValid = true;
}

XMLNode* findNode(TableState& st, const std::string& id) {
    if (!st.docIndexValid) rebuildDocIndex(st);
    auto it = st.docIndex.find(id);
    return it == st.docIndex.end() ? nullptr : it->second;
}

void rebuildListIndex(TableState& st) {
    st.listIndex.clear();
    st.indexedAs.clear();
    st.listIndex.reserve(st.list.size());
    for (std::size_t i = 0; i < st.list.size(); ++i) {
        st.listIndex.emplace(st.list[i]->ID, i);
        st.indexedAs[st.list[i].get()] = st.list[i]->ID;
    }
    st.listIndexValid = true;
}

// Position of the first record with the identifier, or -1.
long findInList(TableState& st, const std::string& id) {
    if (!st.listIndexValid) rebuildListIndex(st);
    auto it = st.listIndex.find(id);
    if (it != st.listIndex.end() && st.list[it->second]->ID != id) {
        // Some record had its identifier changed in place since the index was built.
        rebuildListIndex(st);
        it = st.listIndex.find(id);
    }
    return it == st.listIndex.end() ? -1 : static_cast<long>(it->second);
}

// Fills the list from the document: every top-level KORVEX element that has all four fields.
// An element lacking one is passed over (it stays in the file): were it to end the list, every
// module added after it would be lost at the next start. So is an element that repeats the
// identifier of one taken before: changes go to the first element with an identifier, so the
// first holds the module's current fields, and a saved table loads again with the same records.
// Returns the number of elements passed over for a missing field.
int fillList(TableState& st) {
    st.list.clear();
    std::unordered_set<std::string> seen;
    int unreadable = 0;
    walkRecords(st.doc, [&](XMLNode* n) {
        const XMLElement* id = n->FirstChildElement("ID_ZEPT");
        const XMLElement* status = n->FirstChildElement("STATUS");
        const XMLElement* password = n->FirstChildElement("PASSWORD");
        const XMLElement* timeout = n->FirstChildElement("TIMEOUT");
        if (!id || !status || !password || !timeout) {
            ++unreadable;
            return true;
        }
        if (!seen.insert(textOf(id)).second) return true;
        auto rec = std::make_shared<KorvexEqto>();
        rec->ID = textOf(id);
        rec->STATUS = readInt(status->GetText());
        rec->PASSWORD = textOf(password);
        rec->TIMEOUT = readInt(timeout->GetText());
        st.list.push_back(std::move(rec));
        return true;
    });
    st.listIndexValid = false;
    return unreadable;
}

bool keyLess(int key, const KorvexEqto& a, const KorvexEqto& b) {
    switch (key) {
        case 1:
            return a.STATUS < b.STATUS;
        case 2:
            return a.TIMEOUT < b.TIMEOUT;
        default:
            return a.ID < b.ID;  // byte-wise
    }
}

void sortList(TableState& st, int mode) {
    const int key = mode % 128;
    const bool descending = mode / 128 != 0;
    if (key < 0 || key > 3) return;
    std::stable_sort(st.list.begin(), st.list.end(),
                     [&](const KorvexEqtoPtr& a, const KorvexEqtoPtr& b) {
                         return descending ? keyLess(key, *b, *a) : keyLess(key, *a, *b);
                     });
    st.listIndexValid = false;
}

// Keeps a copy of a file that failed to load: <folder>/<ddmmmyy>_backup_corrupt.xml, the first
// of the day never overwritten; a different damaged file later that day goes to
// <ddmmmyy>_backup_corrupt_2.xml and on, so the table is never saved over bytes nobody kept.
// Returns the name of the copy that holds these bytes; empty when none could be written.
std::string copyCorrupt(const std::string& fileName, const std::string& bytes, const Clock& clock) {
    const std::string base =
        joinPath(folderOf(fileName), dayStamp(clock.local()) + "_backup_corrupt");
    for (int n = 1; n <= 99; ++n) {
        const std::string copy = base + (n == 1 ? "" : "_" + std::to_string(n)) + ".xml";
        struct stat st {};
        if (::lstat(copy.c_str(), &st) == 0) {
            std::string earlier;
            if (readWholeFile(copy, earlier) && earlier == bytes) return copy;
            continue;
        }
        if (writeFileAtomic(copy, bytes, Durability::DataSync, FileAccess::Owner)) return copy;
        Log::error(Area::Table, "C\xF3pia do arquivo corrompido n\xE3o gravada: " + copy);
        return {};
    }
    return {};
}

std::string parseErrorText(tinyxml2::XMLError error, const XMLDocument& doc) {
    if (error == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED) return "arquivo ileg\xEDvel";
    std::string why = tinyxml2::XMLDocument::ErrorIDToName(error);
    if (doc.ErrorLineNum() > 0) why += " na linha " + std::to_string(doc.ErrorLineNum());
    return why;
}

}  // namespace

void TabelaKorvex::InitStatics() {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    s.ready = true;
}

std::unique_lock<std::recursive_mutex> TabelaKorvex::Lock() {
    return std::unique_lock<std::recursive_mutex>(statics().mu);
}

TabelaKorvex::TabelaKorvex(const std::string& fileName, const Clock& clock,
                           const std::string& backupRoot)
    : fileName_(withSlashes(fileName)) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.ready) throw std::runtime_error(kNotInitialised);
    const bool first = s.handles == 0;
    ++s.handles;
    if (!first) return;  // the first handle loaded everything under this same lock

    s.state = std::make_unique<TableState>();
    s.dirty = false;
    s.writeFailing = false;
    s.lastLoad = LoadReport{};
    LoadReport& report = s.lastLoad;
    TableState& st = *s.state;
    contained(
        [&] {
            tinyxml2::XMLError error = tinyxml2::XML_SUCCESS;
            std::string bytes;
            if (!readWholeFile(fileName_, bytes)) {
                error = errno == ENOENT ? tinyxml2::XML_ERROR_FILE_NOT_FOUND
                                        : tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
            } else if (bytes == "\xEF\xBB\xBF") {
                st.doc.SetBOM(true);      // what this table writes when its last record is deleted
            } else if (!bytes.empty()) {  // an empty file is an empty table
                error = st.doc.Parse(bytes.data(), bytes.size());
            }
            if (error != tinyxml2::XML_SUCCESS) {
                bool rebuild = true;
                if (error != tinyxml2::XML_ERROR_FILE_NOT_FOUND) {
                    // Damaged: the dated copy keeps it as it was; the table keeps every complete
                    // record it still holds, else the newest periodic backup.
                    report.reason = parseErrorText(error, st.doc);
                    report.corruptCopy = copyCorrupt(fileName_, bytes, clock);
                    st.doc.Clear();
                    std::vector<SalvagedRecord> kept = salvageRecords(bytes, report.unreadable);
                    std::string backup;
                    if (!kept.empty()) {
                        report.outcome = LoadReport::Outcome::Salvaged;
                        for (const SalvagedRecord& r : kept)
                            appendRecordElement(st.doc, r.id, r.status, r.password, r.timeout);
                        rebuild = false;
                    } else if (!(backup = newestBackupCopy(backupRoot, fileNameOf(fileName_)))
                                    .empty()) {
                        std::string copy;
                        if (readWholeFile(backup, copy) &&
                            st.doc.Parse(copy.data(), copy.size()) == tinyxml2::XML_SUCCESS) {
                            report.outcome = LoadReport::Outcome::FromBackup;
                            report.backupCopy = backup;
                            rebuild = false;
                        } else {
                            st.doc.Clear();
                        }
                    }
                    if (!rebuild) writeFile();
                    if (rebuild) report.outcome = LoadReport::Outcome::Rebuilt;
                }
                if (rebuild) {
                    // Rebuild from the legacy table, or empty. The corrupt file is replaced by the
                    // write below (it was copied first), so it is never deleted before a new file
                    // exists.
                    st.doc.Clear();
                    std::string folder = folderOf(fileName_);
                    LegacyModuleList legacy(folder);
                    LegacyModuleList::State legacyState = LegacyModuleList::State::Absent;
                    contained(
                        [&] {
                            legacyState = legacy.read();
                            for (const auto& row : legacy.rows())
                                appendRecordElement(st.doc, row.ID_ZEPT, row.ESTADO, row.PW_ZEPT,
                                                    row.DELAY);
                        },
                        [&] {
                            reportFailure("leitura da tabela antiga (Module_List)");
                            legacyState = LegacyModuleList::State::Unreadable;
                        });
                    // The legacy files go only once their rows are safe in the new file; a table
                    // this reader cannot read is left in place.
                    if (writeFile() && legacyState != LegacyModuleList::State::Unreadable)
                        legacy.removeFiles();
                }
            }
        },
        [] { reportFailure("carga do arquivo"); });
    contained(
        [&] {
            int passedOver = fillList(st);
            if (!report.Damaged()) report.unreadable = passedOver;
            report.records = static_cast<int>(st.list.size());
            sortList(st, 0);
        },
        [&] { reportFailure("carga da lista"); });
}

TabelaKorvex::LoadReport TabelaKorvex::LastLoad() {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    return s.lastLoad;
}

TabelaKorvex::~TabelaKorvex() {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (--s.handles > 0) return;
    // The last handle: a change still waiting for the periodic flush is written now, so that
    // closing the table never loses it.
    // (A destructor cannot pass a thread's forced unwind on: it would end the process either way.)
    try {
        if (s.dirty.exchange(false) && s.state) writeFile();
    } catch (...) {
        reportFailure("grava\xE7\xE3o final");
    }
    s.state.reset();
    s.dirty = false;
    s.ready = false;
}

bool TabelaKorvex::writeFile() {
    Statics& s = statics();
    if (!s.state) return false;
    std::string bytes = printModuleDocument(s.state->doc, s.state->lastFileSize + 4096);
    s.state->lastFileSize = bytes.size();
    // A file the next start would find corrupt (and rebuild empty) is never written: the old
    // one stays. What the loaded file held besides records is checked by the first save.
    if (!s.state->printChecked) {
        if (!loadsAsModuleDocument(bytes)) {
            s.dirty = true;
            if (!std::exchange(s.writeFailing, true))
                Log::error(Area::Table,
                           "Tabela de m\xF3"
                           "dulos n\xE3o gravada em " +
                               fileName_ + ": o documento n\xE3o seria lido de volta");
            return false;
        }
        s.state->printChecked = true;
    }
    if (writeFileAtomic(fileName_, bytes, Durability::DataSync, FileAccess::Owner)) {
        if (std::exchange(s.writeFailing, false))
            Log::notice(Area::Table,
                        "Tabela de m\xF3"
                        "dulos gravada de novo em " +
                            fileName_);
        return true;
    }
    // Not written (folder missing, not writable, disk full): said once; the next flush tries
    // again.
    const int e = errno;
    s.dirty = true;
    if (!std::exchange(s.writeFailing, true))
        Log::error(Area::Table,
                   "Tabela de m\xF3"
                   "dulos n\xE3o gravada em " +
                       fileName_ + " (" + std::strerror(e) +
                       "): as altera\xE7\xF5"
                       "es ficam na mem\xF3ria e s\xE3o gravadas na pr\xF3xima "
                       "tentativa.");
    return false;
}

int TabelaKorvex::Count() {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    return s.state ? static_cast<int>(s.state->list.size()) : 0;
}

KorvexEqtoPtr TabelaKorvex::ItemAt(int index) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.state || index < 0 || static_cast<std::size_t>(index) >= s.state->list.size())
        return nullptr;
    return s.state->list[static_cast<std::size_t>(index)];
}

std::string TabelaKorvex::FieldText(int index, const std::string& field) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    return containedOr<std::string>(
        kUnknownField,
        [&]() -> std::string {
            if (!s.state || index < 0 || static_cast<std::size_t>(index) >= s.state->list.size())
                return kUnknownField;
            const KorvexEqto& r = *s.state->list[static_cast<std::size_t>(index)];
            if (field == "ID_ZEPT") return r.ID;
            if (field == "STATUS") return std::to_string(r.STATUS);
            if (field == "PASSWORD") return r.PASSWORD;
            if (field == "TIMEOUT") return std::to_string(r.TIMEOUT);
            if (field == "SERIAL") return r.SERIAL;
            return kUnknownField;
        },
        [] { reportFailure("FieldText"); });
}

KorvexEqtoPtr TabelaKorvex::FindById(const std::string& id) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    return containedOr<KorvexEqtoPtr>(
        nullptr,
        [&]() -> KorvexEqtoPtr {
            if (!s.state) return nullptr;
            long pos = findInList(*s.state, id);
            return pos < 0 ? nullptr : s.state->list[static_cast<std::size_t>(pos)];
        },
        [] { reportFailure("FindById"); });
}

int TabelaKorvex::IndexOfId(const std::string& id) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    return containedOr<int>(
        -1, [&]() -> int { return s.state ? static_cast<int>(findInList(*s.state, id)) : -1; },
        [] { reportFailure("IndexOfId"); });
}

void TabelaKorvex::StoreItem(KorvexEqtoPtr record, std::uint8_t saveNow) {
    if (!record) return;
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.state) return;
    TableState& st = *s.state;
    contained(
        [&] {
            const std::string status = std::to_string(record->STATUS);
            const std::string timeout = std::to_string(record->TIMEOUT);

            // Document: update the first element with this identifier in place, else append one.
            if (XMLNode* n = findNode(st, record->ID)) {
                const std::pair<const char*, const std::string*> fields[] = {
                    {"ID_ZEPT", &record->ID},
                    {"STATUS", &status},
                    {"PASSWORD", &record->PASSWORD},
                    {"TIMEOUT", &timeout}};
                for (const auto& [name, value] : fields) {
                    XMLElement* child = n->FirstChildElement(name);
                    if (!child) child = n->InsertEndChild(st.doc.NewElement(name))->ToElement();
                    setText(st.doc, child, *value);
                }
            } else {
                appendRecordElement(st.doc, record->ID, status, record->PASSWORD, timeout);
                if (st.docIndexValid) st.docIndex.emplace(record->ID, st.doc.LastChild());
            }

            if (saveNow == 1) {
                writeFile();
            } else {
                s.dirty = true;
            }

            // List: the record takes the slot of the first one with its identifier, else goes last.
            if (st.listIndexValid) {
                auto was = st.indexedAs.find(record.get());
                if (was != st.indexedAs.end() && was->second != record->ID)
                    st.listIndexValid = false;
            }
            long pos = findInList(st, record->ID);
            if (pos >= 0) {
                KorvexEqtoPtr& slot = st.list[static_cast<std::size_t>(pos)];
                if (slot != record) {
                    st.indexedAs.erase(slot.get());
                    st.indexedAs[record.get()] = record->ID;
                    slot = std::move(record);
                }
            } else {
                st.listIndex.emplace(record->ID, st.list.size());
                st.indexedAs[record.get()] = record->ID;
                st.list.push_back(std::move(record));
            }
        },
        [&] { reportFailure("StoreItem"); });
}

void TabelaKorvex::DeleteAt(int index) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.state || index < 0 || static_cast<std::size_t>(index) >= s.state->list.size()) return;
    TableState& st = *s.state;
    contained(
        [&] {
            const auto pos = static_cast<std::size_t>(index);
            // Every node with the identifier goes: a repeat left behind would be the module's
            // record at the next start.
            const std::string id = st.list[pos]->ID;
            walkRecords(st.doc, [&](XMLNode* n) {
                const XMLElement* e = n->FirstChildElement("ID_ZEPT");
                if (e && textOf(e) == id) st.doc.DeleteNode(n);
                return true;
            });
            st.docIndexValid = false;
            st.list.erase(st.list.begin() + static_cast<std::ptrdiff_t>(pos));
            st.listIndexValid = false;
            writeFile();
        },
        [] { reportFailure("DeleteAt"); });
}

void TabelaKorvex::ReplaceTimeout(std::int32_t oldTimeout, std::int32_t newTimeout) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.state) return;
    TableState& st = *s.state;
    contained(
        [&] {
            const std::string text = std::to_string(newTimeout);
            walkRecords(st.doc, [&](XMLNode* n) {
                XMLElement* t = n->FirstChildElement("TIMEOUT");
                if (t && readInt(t->GetText()) == oldTimeout) setText(st.doc, t, text);
                return true;
            });
            writeFile();
            for (auto& r : st.list)
                if (r->TIMEOUT == oldTimeout) r->TIMEOUT = newTimeout;
        },
        [] { reportFailure("ReplaceTimeout"); });
}

void TabelaKorvex::ResetAllStatus() {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.state) return;
    TableState& st = *s.state;
    contained(
        [&] {
            walkRecords(st.doc, [&](XMLNode* n) {
                if (XMLElement* e = n->FirstChildElement("STATUS")) setText(st.doc, e, "0");
                return true;
            });
            writeFile();
            for (auto& r : st.list) r->STATUS = 0;
        },
        [] { reportFailure("ResetAllStatus"); });
}

int TabelaKorvex::CountOnline() {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    if (!s.state) return 0;
    int n = 0;
    for (const auto& r : s.state->list)
        if (r->STATUS == 1) ++n;
    return n;
}

void TabelaKorvex::FlushIfDirty() {
    Statics& s = statics();
    if (!s.dirty.load()) return;
    std::lock_guard lk(s.mu);
    contained(
        [&] {
            if (s.state && s.dirty.exchange(false)) writeFile();
        },
        [&] { reportFailure("FlushIfDirty"); });
}

bool TabelaKorvex::CopyToFolder(const std::string& folder) {
    return containedOr<bool>(
        false,
        [&]() -> bool {
            std::string bytes;
            if (!readWholeFile(fileName_, bytes)) return false;
            return writeFileAtomic(joinPath(withSlashes(folder), fileNameOf(fileName_)), bytes,
                                   Durability::DataSync, FileAccess::Owner);
        },
        [] { reportFailure("CopyToFolder"); });
}

void TabelaKorvex::SortBy(int mode) {
    Statics& s = statics();
    std::lock_guard lk(s.mu);
    sortMode_ = mode;
    contained(
        [&] {
            if (s.state) sortList(*s.state, mode);
        },
        [&] { reportFailure("SortBy"); });
}

}  // namespace korvex
