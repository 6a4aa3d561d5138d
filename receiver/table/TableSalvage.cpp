/*
 * Recovers what it can from a module table file that no longer parses as a whole. salvageRecords
 * scans the raw text for KORVEX elements and parses each one on its own. newestBackupCopy looks
 * through the backup folders for the newest copy that parses whole and holds at least one readable
 * record. Both rely on readRecord to decide whether an element counts as a record.
 */
#include "receiver/table/TableSalvage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <ctime>
#include <string_view>
#include <unordered_set>

#include "common/util/Files.h"

namespace korvex {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Gives an empty string both for a missing element and for one with no text, so an empty field
// still counts as present.
std::string textOf(const XMLElement* e) {
    const char* t = e ? e->GetText() : nullptr;
    return t ? std::string(t) : std::string();
}

// The record held by one <KORVEX> element, when it has its four fields.
bool readRecord(const XMLElement* k, SalvagedRecord& out) {
    // Only the first child of each name is read, and a field whose element is empty is still
    // accepted.
    const XMLElement* id = k->FirstChildElement("ID_ZEPT");
    const XMLElement* status = k->FirstChildElement("STATUS");
    const XMLElement* password = k->FirstChildElement("PASSWORD");
    const XMLElement* timeout = k->FirstChildElement("TIMEOUT");
    if (!id || !status || !password || !timeout) return false;
    out = SalvagedRecord{textOf(id), textOf(status), textOf(password), textOf(timeout)};
    return true;
}

// Where the next element named KORVEX begins at or after `from` ("<KORVEX>" or "<KORVEX "
// with attributes), or npos.
std::size_t nextOpening(std::string_view text, std::size_t from) {
    // An opening tag followed by anything else, such as "<KORVEXA>" or "<KORVEX/>", is skipped,
    // and the search resumes just past it. An opening tag at the very end of the text is skipped
    // too.
    for (;;) {
        std::size_t at = text.find("<KORVEX", from);
        if (at == std::string_view::npos) return at;
        // 7 is the length of "<KORVEX".
        std::size_t after = at + 7;
        if (after < text.size()) {
            char c = text[after];
            if (c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return at;
        }
        from = after;
    }
}

}  // namespace

std::vector<SalvagedRecord> salvageRecords(const std::string& bytes, int& incomplete) {
    static constexpr std::string_view kClosing = "</KORVEX>";
    std::vector<SalvagedRecord> records;
    std::unordered_set<std::string> seen;
    // Reset first, so a caller's earlier count never carries over.
    incomplete = 0;
    const std::string_view text(bytes);
    std::size_t at = nextOpening(text, 0);
    while (at != std::string_view::npos) {
        // Searching from at + 1 keeps the current opening tag from being found again.
        std::size_t next = nextOpening(text, at + 1);
        std::size_t close = text.find(kClosing, at);
        // An element whose closing tag is missing, or comes only after the next element began,
        // was cut: the next one is read on its own.
        if (close == std::string_view::npos || (next != std::string_view::npos && close > next)) {
            ++incomplete;
            at = next;
            continue;
        }
        std::string_view element = text.substr(at, close + kClosing.size() - at);
        // Whitespace is kept, so field text comes back exactly as the file holds it.
        XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        SalvagedRecord r;
        const XMLElement* k = nullptr;
        if (doc.Parse(element.data(), element.size()) == tinyxml2::XML_SUCCESS)
            k = doc.FirstChildElement("KORVEX");
        if (k && readRecord(k, r)) {
            // A repeated identifier keeps the first record and is not counted as incomplete.
            if (seen.insert(r.id).second) records.push_back(std::move(r));
        } else {
            ++incomplete;
        }
        at = nextOpening(text, close + kClosing.size());
    }
    return records;
}

// Gives an empty result when no root is given or its folder cannot be opened.
std::string newestBackupCopy(const std::string& backupRoot, const std::string& fileName) {
    if (backupRoot.empty()) return {};
    DIR* d = ::opendir(withSlashes(backupRoot).c_str());
    if (!d) return {};
    std::string best;
    std::timespec bestTime{};
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        std::string candidate =
            joinPath(joinPath(withSlashes(backupRoot), std::string(name)), fileName);
        struct stat st {};
        // Each directory entry is treated as one backup, and only the path root/entry/fileName is
        // looked at. That path must be a regular file.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::timespec t = st.st_mtim;
        // A copy is taken only when its modification time is strictly newer than the best so far,
        // compared by seconds and then nanoseconds. On a tie, the copy met first in readdir order
        // wins. Older copies are never parsed.
        if (!best.empty() && (t.tv_sec < bestTime.tv_sec ||
                              (t.tv_sec == bestTime.tv_sec && t.tv_nsec <= bestTime.tv_nsec)))
            continue;
        std::string content;
        if (!readWholeFile(candidate, content) || content.empty()) continue;
        XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        // Unlike salvage, a backup must parse as a whole document.
        if (doc.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) continue;
        SalvagedRecord r;
        bool any = false;
        // Only top-level KORVEX elements are examined, and the loop stops at the first complete
        // one.
        for (const XMLElement* k = doc.FirstChildElement("KORVEX"); k && !any;
             k = k->NextSiblingElement("KORVEX"))
            any = readRecord(k, r);
        // A newer copy with no complete record is passed over, so an older copy can still win.
        if (!any) continue;
        best = std::move(candidate);
        bestTime = t;
    }
    ::closedir(d);
    return best;
}

}  // namespace korvex
