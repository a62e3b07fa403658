// Process-wide settings of the RPC library that long-running processes on both sides of the
// plugin channel (the agent and plugins built on this kit) want.
#pragma once

namespace pluginkit {

// Turns off the lock-order graph of the RPC library's base library. Debian builds that library
// in its debug mode, which records every lock it sees and the order in which locks are taken
// in one process-wide graph, to report a potential deadlock. Every channel, call and thread
// makes short-lived locks, and the graph's per-lock edge tables only ever grow as they come and
// go, so a process that relaunches plugins and makes calls for months grew by kilobytes an
// hour; every lock also went through the graph's global lock. Call before the first RPC object
// is made: locks already in the graph stay there.
void StopLockOrderChecks();

}  // namespace pluginkit
