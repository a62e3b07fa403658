// The RPC library's two executors, without their threads in the agent's process.
//
// At its initialisation the library starts two executors with a thread each, which may grow to
// two threads a core under load: a resolver executor ("resolver-executor") for blocking name
// lookups, and a default one ("default-executor") to which a busy thread hands work off. The
// agent looks up no names: every channel it holds is made from a descriptor it connected
// itself, and its event engine refuses lookups. The default executor's only work in the agent
// is a lock's hand-off: a thread that must leave the library while other threads' closures
// wait on a transport's lock (its combiner) gives them to the executor (seen under a debugger,
// a few times a launch, on the Start call and the stdio stream's start). The library offloads
// so only while the default executor is threaded; without threads it runs them on through the
// thread that holds the lock, as it does while a process forks (its fork support stops both
// executors this way). They are short: the agent's calls are a few small messages at a time.
//
// The call is the library's own, exported by Debian's libgrpc 1.51 (the header that declares
// it is internal and not shipped). The library is held initialised for the process's life:
// when its last user goes it shuts down, and the initialisation that follows would start both
// threads again.
#include "cmd/kelvane/rpc_executors.h"

#include <grpc/grpc.h>

namespace grpc_core {
class Executor {
 public:
  static void SetThreadingAll(bool enable);
};
}  // namespace grpc_core

namespace kelvane {

void StopRpcExecutors() {
  grpc_init();
  grpc_core::Executor::SetThreadingAll(false);
}

}  // namespace kelvane
