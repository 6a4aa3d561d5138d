/*
 * Finds or makes the cluster's event stream and its one durable consumer in JetStream. Each method
 * returns the client's status and, on failure, fills `reason` from natsErrorText. A "name exists"
 * error from a program that made the same thing meanwhile counts as success. EnsureConsumer adds
 * nothing while the stream is missing, so EnsureStream has to run first.
 */
#include "receiver/cluster/EventStreamSetup.h"

#include <cstdint>

#include "receiver/cluster/NatsWatch.h"

namespace korvex {
namespace {

// JetStream durations are in nanoseconds; the settings here are in milliseconds or seconds.
constexpr std::int64_t kNanosPerMs = 1000000;

}  // namespace

natsStatus EventStreamSetup::EnsureStream(jsCtx* js, std::string& reason,
                                          int* replicasFound) const {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &jerr);
    // Only a missing stream is created; any other lookup failure is returned as it is.
    if (s == NATS_NOT_FOUND) {
        const std::string all = AllSubjects();
        const char* subjects[] = {all.c_str()};
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = stream.c_str();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Retention = js_WorkQueuePolicy;
        cfg.Replicas = replicas;
        // The cast to 64 bits comes before the multiplications so they cannot overflow an int: 120
        // s gives 120 × 1000 × 1000000 = 120000000000 ns.
        cfg.Duplicates = static_cast<std::int64_t>(duplicateWindowS) * 1000 * kNanosPerMs;
        s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
        // Another program made it meanwhile.
        if (s != NATS_OK && jerr == JSStreamNameExistErr) s = NATS_OK;
    }
    // With no stream info back (the add failed, even when that failure was turned into NATS_OK),
    // this reports the configured `replicas` rather than the stream's.
    if (replicasFound)
        *replicasFound = si && si->Config ? static_cast<int>(si->Config->Replicas) : replicas;
    if (si) jsStreamInfo_Destroy(si);
    if (s != NATS_OK) reason = natsErrorText(s);
    return s;
}

natsStatus EventStreamSetup::EnsureConsumer(jsCtx* js, std::string& reason) const {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
    // A missing stream also gives NATS_NOT_FOUND, but with JSStreamNotFoundErr; then no consumer
    // is added and the not-found status is returned.
    if (s == NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) {
        const std::string all = AllSubjects();
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Durable = consumer.c_str();
        cc.AckPolicy = js_AckExplicit;
        cc.DeliverPolicy = js_DeliverAll;
        // 5000 ms becomes 5000000000 ns.
        cc.AckWait = static_cast<std::int64_t>(ackWaitMs) * kNanosPerMs;
        cc.MaxAckPending = maxAckPending;
        cc.FilterSubject = all.c_str();
        s = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &jerr);
        if (s != NATS_OK && jerr == JSConsumerNameExistErr) s = NATS_OK;
    }
    if (ci) jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK) reason = natsErrorText(s);
    return s;
}

}  // namespace korvex
