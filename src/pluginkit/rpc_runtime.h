// Process-wide settings of the RPC library that long-running processes on both sides of the
// plugin channel (the agent and plugins built on this kit) want.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <memory>

#include "base/clock.h"

namespace pluginkit {

// Turns off the lock-order graph of the RPC library's base library. Debian builds that library
// in its debug mode, which records every lock it sees and the order in which locks are taken
// in one process-wide graph, to report a potential deadlock. Every channel, call and thread
// makes short-lived locks, and the graph's per-lock edge tables only ever grow as they come and
// go, so a process that relaunches plugins and makes calls for months grew by kilobytes an
// hour; every lock also went through the graph's global lock. Call before the first RPC object
// is made: locks already in the graph stay there.
void StopLockOrderChecks();

// An event engine for a process whose channels are all made from descriptors it connected
// itself (the agent's channels to its plugins): it runs the library's tasks (Run) and timers
// (RunAfter, Cancel) on one thread of its own, started when the first task arrives, which
// sleeps until the next timer is due and not at all while none is set. It has no network
// side: it refuses to listen, connect or resolve names (the library asks an engine for those
// only in experiments that are off by default, and for channels the process does not make).
//
// Why: the library's own engine starts a thread per core up front (15 on a 15-core machine,
// none of which the agent ever gave work to) and a timer thread that wakes once a second
// whether a timer is set or not.
//
// Tasks must not block for long: they share the one thread. Any thread may call it.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewOneThreadEventEngine(base::Clock& clock);

// Makes NewOneThreadEventEngine (on the real clock) the engine the library creates when it
// needs its default one. Call before the first RPC object is made: an engine already created
// stays in use.
void UseOneThreadEventEngine();

}  // namespace pluginkit
