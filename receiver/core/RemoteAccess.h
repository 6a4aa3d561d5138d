#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvex::remote {

// The command records of the remote-access window (byte 0 the payload length, byte 1 the type,
// the payload after them) and the decoding of the module's answers. Texts are Windows-1252.
using Record = std::vector<std::uint8_t>;

Record InfoRequest();                      // 00 02
Record StatusRequest();                    // 00 03
Record Pgm(bool on, std::uint8_t output);  // 02 06 30|40 P
Record BusReset();                         // 01 06 50
Record PhoneLine(bool connect);            // 01 06 60|70
// Arming (sub-command 10): an odd password gets a "0" appended first (the caller shows it);
// the sector numbers (0: an empty box or one without a number) end before the first 0.
Record Arm(std::uint8_t partitions, std::string& password, const std::vector<int>& sectors);
// Disarming (sub-command 20): the password as typed; a last unpaired character is not sent.
Record Disarm(std::uint8_t partitions, const std::string& password);

// The partition mask of the eight check boxes (item i + 1 sets bit i).
std::uint8_t PartitionMask(const std::array<bool, 8>& checked);
// A box's decimal number; 0 when it does not hold a number.
int BoxNumber(const std::string& text);

// The message for a result of Execute other than 0.
std::string ExecuteMessage(int result);

// The module kind of an information answer: 1 "KORVEX plus", 2 "KORVEX ethernet",
// 3 "KORVEX light", 0 any other.
struct Info {
    std::string typeName;  // module type name, up to its zero byte
    int kind = 0;
    int protocolLevel = 0;
};
Info DecodeInfo(std::span<const std::uint8_t> payload);

// What a status answer shows.
struct PanelStatus {
    std::string bus;    // Label3
    std::string siren;  // Label4
    std::string panel;  // caption of the tab "Central"
    std::array<std::string, 8> problems;
    std::array<std::string, 10> memo;
    std::array<bool, 8> armed{};
    std::array<bool, 32> zoneOpen{};       // red indicator
    std::array<bool, 32> zoneTriggered{};  // label "Zona n disparada"
    std::array<std::string, 32> zoneLabels;
    bool sectorOpen = false;
    bool pgmOn = false;
    std::string version;  // Label5
};
// Decodes the payload of a type 3 answer for a module kind; missing bytes read as 0.
PanelStatus DecodeStatus(std::span<const std::uint8_t> payload, int kind);

// The payload of an answer record (bytes after the header), bounded by the record's length
// and by the bytes at hand.
std::span<const std::uint8_t> Payload(std::span<const std::uint8_t> record);

}  // namespace korvex::remote
