#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvex::cadastro {

// What one relay frame means to the module information window: lines for its log, the texts
// of its status label, its status bar and its equipment label, its link state, and whether the
// communication means must be asked for. Texts are Windows-1252. Pure: the window applies it.
struct InfoResultado {
    std::vector<std::string> log;
    std::optional<std::string> status;       // Label2
    std::optional<std::string> barra;        // StatusBar1
    std::optional<std::string> equipamento;  // Label1
    std::optional<bool> conectado;
    bool pedirMeios = false;
    std::optional<std::string> modelo,
        tipo;  // panel model and module type of an information answer
};

// Decodes a frame as the engine's relay sends it (length, module number, one record). Fields
// beyond the frame's end read as absent: a short or broken frame gives a short result, never a
// read past its end.
InfoResultado decodificarInfo(std::span<const std::uint8_t> frame);

// The equipment information request for a module: length 9, module, record 01 02 00.
std::vector<std::uint8_t> pedidoInformacao(std::uint32_t module);
// The communication means request: length 14, module, record 05 33 00 and 01 00 01 00 10.
std::vector<std::uint8_t> pedidoMeios(std::uint32_t module);
// The frame a relay client hands its window when its session ends: length 9, module 0,
// control record 0x30.
std::vector<std::uint8_t> quadroDesconectado();

// The names of the means states, indexed by the low four bits of a means kind byte.
std::string nomeEstadoMeio(int estado);

}  // namespace korvex::cadastro
