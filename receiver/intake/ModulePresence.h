#pragma once

#include <cstdint>

namespace korvex {

// Which receiver of a cluster holds which module, as the control list (TControle) asks it. Every
// call returns at once (no network on the caller's thread) and may come from any thread,
// possibly under the delay counter's lock.
class ModulePresence {
  public:
    virtual ~ModulePresence() = default;

    // The module came on line here (its TIMEOUT in seconds). Whether its on-line event is to be
    // reported here: not while another receiver holds it with its off-line event not raised
    // (the module moved during its countdown there, or it is on line there: a takeover).
    virtual bool OnLineHere(std::int32_t module, std::int32_t timeout) = 0;
    // The module went off line here; its countdown of `timeout` seconds runs here.
    virtual void OffLineHere(std::int32_t module, std::int32_t timeout) = 0;
    // The module's countdown ran out here (or it went off line with TIMEOUT 0, or its start-up
    // delay ran out). True: the caller raises the off-line event now. False: the cluster decides
    // (it raises it here later through its own hook, or elsewhere, or not at all).
    virtual bool OfflineDue(std::int32_t module) = 0;
    // Whether another receiver holds the module on line now.
    virtual bool OnLineElsewhere(std::int32_t module) = 0;
};

}  // namespace korvex
