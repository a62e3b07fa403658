// The RPC library's executor threads, stopped in the agent's process (see rpc_executors.cpp).
#pragma once

namespace kelvane {

// Initialises the RPC library for the rest of the process's life and stops its two executor
// threads. Call once, before any RPC object is made, and after the process's settings that
// apply only to what the library makes after them (pluginkit::StopLockOrderChecks,
// pluginkit::UseOneThreadEventEngine).
void StopRpcExecutors();

}  // namespace kelvane
