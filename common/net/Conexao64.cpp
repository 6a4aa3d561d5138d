/*
 * Builds and removes the connections of one group. The group owns each Conexao until remove()
 * hands it back to the caller.
 */
#include "common/net/Conexao64.h"

#include <algorithm>

namespace korvex::net {

Conexao* Conexao64::place(int fd, ConnectionId id, std::uint32_t peerIp, std::uint16_t peerPort,
                          const ProtocolFactory& factory) {
    // Every failure returns null before anything is appended, so the caller still owns fd.
    if (!hasRoom() || !factory) return nullptr;
    std::unique_ptr<CalderProtocol> protocol = factory(id, silenceLimit_);
    if (!protocol) return nullptr;
    protocol->setPeer(peerIp, peerPort);
    auto c = std::make_unique<Conexao>();
    c->protocol = std::move(protocol);
    c->id = id;
    c->fd = fd;
    c->group = this;
    connections_.push_back(std::move(c));
    return connections_.back().get();
}

std::unique_ptr<Conexao> Conexao64::remove(Conexao* c) {
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [c](const std::unique_ptr<Conexao>& p) { return p.get() == c; });
    if (it == connections_.end()) return nullptr;
    std::unique_ptr<Conexao> owned = std::move(*it);
    connections_.erase(it);
    // The removed connection no longer points at this group.
    owned->group = nullptr;
    return owned;
}

}  // namespace korvex::net
