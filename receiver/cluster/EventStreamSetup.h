#pragma once

#include <nats/nats.h>

#include <string>

namespace korvex {

// The cluster's event stream as the receivers and korvex-saida agree on it: its name, its
// subjects (one per receiver) and its one consumer, shared by every korvex-saida.
struct EventStreamSetup {
    std::string stream = "KORVEX_EVENTOS";
    std::string subjectPrefix = "korvex.eventos.";  // + the receiver's name
    std::string consumer = "saida";
    // The bucket of the delivering output's lease.
    std::string leaseBucket = "KORVEX_SAIDA";
    // Messages handed out and not yet acknowledged, at most.
    int maxAckPending = 256;
    int replicas = 3;
    // How long a message handed to an output stays its own without a word from it; an output
    // that waits for the monitoring software says "still working" more often than this.
    int ackWaitMs = 5000;
    // How long the stream remembers a message's id to drop a copy sent again.
    int duplicateWindowS = 120;

    std::string AllSubjects() const { return subjectPrefix + ">"; }
    // Finds the stream, or makes it (file storage, work-queue retention: what the consumer
    // acknowledged goes; the duplicate window). NATS_OK, or the client's status and `reason`.
    // `replicasFound`, when given, gets the stream's replicas as it is.
    natsStatus EnsureStream(jsCtx* js, std::string& reason, int* replicasFound = nullptr) const;
    // Finds the consumer, or makes it: durable, pulled, explicit acknowledgements, at most
    // maxAckPending messages out.
    natsStatus EnsureConsumer(jsCtx* js, std::string& reason) const;
};

}  // namespace korvex
