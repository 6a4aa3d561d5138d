#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/util/Clock.h"

namespace korvex {

// The settings the emulated receiver frames depend on ([serial] and [servidor] keys).
struct FrameSettings {
    int protocolo = 1;       // 0 CMPLUS, 1 MCDI, 2 685, 3 Sur-Gard, 4 KORVEX, 5 MCDI para SAMM
    int numRec = 1;          // receiver number
    int numLine = 1;         // line number
    bool horario = false;    // send events without their time (MCDI and KORVEX)
    bool zeptFF = false;     // partition 00 of a module's own event goes out as FF
    bool partLetra = false;  // partitions 0..26 go out as letters
    std::string cliente = "0000";  // account of the receiver's own events
    int heartBeat = '@';           // heartbeat character code; 0 sends no heartbeat
};

namespace frames {

enum Model { CMPLUS = 0, MCDI = 1, M685 = 2, SURGARD = 3, KORVEX = 4, MCDI_SAMM = 5 };

constexpr char LF = 0x0A;
constexpr char CR = 0x0D;
constexpr char DC4 = 0x14;

// "1xyz" -> "Exyz", "3xyz" -> "Rxyz", anything else unchanged.
std::string convertQualifier(std::string_view code);

// The partition as the monitoring software gets it (FF for a module's own event, letters, or
// two digits). `source` and `account` are the four-character fields of the event log line.
std::string convertPartition(std::string_view partition, std::string_view source,
                             std::string_view account, const FrameSettings& s);

// The frame of one event log line in the model of `s.protocolo`. `now` is the local time of
// transmission, used by the MCDI para SAMM model only.
std::string buildFrame(std::string_view line, const FrameSettings& s, const LocalTime& now);

// The heartbeat of the model, or nothing when the model (or a zero HeartBeat) sends none.
std::optional<std::string> buildHeartbeat(const FrameSettings& s);

// Whether the heartbeat of the model waits for the acknowledgement byte (Sur-Gard only).
bool heartbeatAwaitsAck(int protocolo);

// The CMPLUS check byte: exclusive or of the first 16 bytes of the frame.
char cmplusCheck(std::string_view frame);

}  // namespace frames
}  // namespace korvex
