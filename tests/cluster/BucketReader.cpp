/*
 * Wraps a NATS connection, its JetStream context and one key-value bucket, held as untyped
 * pointers and cast back here. The constructor opens them in that order and stops at the first
 * failure, so ok() is false whenever the bucket handle is missing. The destructor frees whatever
 * was opened. get and all read through entry, and create plants a key only when it is absent.
 */
#include "tests/cluster/BucketReader.h"

#include <nats/nats.h>

namespace korvex::test {

namespace {

kvStore* kvOf(void* p) {
    return static_cast<kvStore*>(p);
}

}  // namespace

BucketReader::BucketReader(const std::string& url, const std::string& bucket) {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    // Each handle is stored only after its step succeeds, so a failure leaves the later handles
    // null.
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return;
    nc_ = nc;
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return;
    js_ = js;
    if (js_KeyValue(&kv, js, bucket.c_str()) != NATS_OK) return;
    kv_ = kv;
}

BucketReader::~BucketReader() {
    if (kv_) kvStore_Destroy(kvOf(kv_));
    if (js_) jsCtx_Destroy(static_cast<jsCtx*>(js_));
    if (nc_) {
        natsConnection_Close(static_cast<natsConnection*>(nc_));
        natsConnection_Destroy(static_cast<natsConnection*>(nc_));
    }
}

std::optional<std::string> BucketReader::get(const std::string& key) {
    auto e = entry(key);
    if (!e) return std::nullopt;
    return std::move(e->first);
}

std::map<std::string, std::string> BucketReader::all() {
    std::map<std::string, std::string> out;
    if (!kv_) return out;
    kvKeysList keys{};
    if (kvStore_Keys(&keys, kvOf(kv_), nullptr) != NATS_OK) return out;
    // A key deleted between listing and reading gets no value from get and is left out of the map.
    for (int i = 0; i < keys.Count; ++i)
        if (auto v = get(keys.Keys[i])) out[keys.Keys[i]] = *v;
    kvKeysList_Destroy(&keys);
    return out;
}

std::optional<std::pair<std::string, std::uint64_t>> BucketReader::entry(const std::string& key) {
    if (!kv_) return std::nullopt;
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, kvOf(kv_), key.c_str()) != NATS_OK) return std::nullopt;
    std::optional<std::pair<std::string, std::uint64_t>> out;
    // Only a put carries a value, so a delete or purge marker yields none, just like a missing
    // key.
    if (kvEntry_Operation(e) == kvOp_Put)
        out.emplace(std::string(static_cast<const char*>(kvEntry_Value(e)),
                                static_cast<std::size_t>(kvEntry_ValueLen(e))),
                    kvEntry_Revision(e));
    kvEntry_Destroy(e);
    return out;
}

bool BucketReader::create(const std::string& key, const std::string& value) {
    return kv_ && kvStore_Create(nullptr, kvOf(kv_), key.c_str(), value.data(),
                                 static_cast<int>(value.size())) == NATS_OK;
}

}  // namespace korvex::test
