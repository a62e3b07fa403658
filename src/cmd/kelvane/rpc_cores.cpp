// The number of cores the RPC library sees in the agent's process: one.
//
// The library sizes its pools and timers by the machine's core count, read from the system
// once (all the cores the machine has, whatever the process may run on): its executor may
// grow to two threads a core, its event engine starts a thread a core, and its timer list is
// cut into two shards a core, each of which wakes the timer thread about once a second on a
// schedule of its own. The agent holds one channel per plugin and makes a call or two at a
// time; sized by the machine it ran 32 threads for three plugins on a 15-core machine and
// woke six times a second with nothing to do. Nothing in the library's configuration sets
// these sizes, so the agent's executable defines the library's own core-count function, which
// the dynamic linker binds ahead of the library's definition for every caller in the process.
// Only this executable carries it: the plugin kit, the tests and the benchmarks see the
// machine's count.
#include <grpc/support/cpu.h>

extern "C" unsigned gpr_cpu_num_cores(void) { return 1; }
