// The names the rest of the system uses for the generated stub and service of "proto.plugin".
#pragma once

#include "pluginkit/proto/kelvane_plugin.grpc.pb.h"

namespace proto {

// Client stub of "proto.plugin" (Start, Stop, Status).
using PluginClient = plugin::StubInterface;
// Server interface of "proto.plugin".
using PluginServer = plugin::Service;

}  // namespace proto
