#include "pluginkit/rpc_runtime.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "pluginkit/proto/grpc_controller.grpc.pb.h"

namespace {

namespace ee = grpc_event_engine::experimental;
using namespace std::chrono_literals;

// Debian's build of the RPC library's base library keeps a lock-order graph and ends the
// process when two locks were ever taken in both orders, deadlock or not; that graph is what
// grew the agent's memory. Taking two locks in both orders is harmless once the checks are off.
TEST(RpcRuntimeTest, LockOrderChecksAreOff) {
  EXPECT_EXIT(
      {
        pluginkit::StopLockOrderChecks();
        absl::Mutex a;
        absl::Mutex b;
        {
          absl::MutexLock la(&a);
          absl::MutexLock lb(&b);
        }
        {
          absl::MutexLock lb(&b);
          absl::MutexLock la(&a);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (in real time, generously) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

struct Record {
  std::mutex mu;
  std::vector<std::string> ran;  // guarded by mu
  void Add(std::string s) {
    std::lock_guard lk(mu);
    ran.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return ran;
  }
};

// The engine costs no thread until the library hands it a task; then one thread runs tasks
// in the order they came, and knows itself as the engine's worker.
TEST(OneThreadEventEngineTest, OneLazyWorkerRunsTasksInOrder) {
  base::FakeClock clock;
  const int before = ThreadCount();
  auto engine = pluginkit::NewOneThreadEventEngine(clock);
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_FALSE(engine->IsWorkerThread());

  Record r;
  std::atomic<bool> on_worker{true};
  for (int i = 0; i < 50; ++i) {
    engine->Run([&, i] {
      if (!engine->IsWorkerThread()) on_worker = false;
      r.Add(std::to_string(i));
    });
  }
  ASSERT_TRUE(Eventually([&] { return r.Get().size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r.Get()[i], std::to_string(i));
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(ThreadCount(), before + 1);
  engine.reset();  // joins the worker
  EXPECT_EQ(ThreadCount(), before);
}

// Timers run when their time comes, earliest first (ties in the order they were set), and a
// timer set later for an earlier time is not held up by one already waited for. A timer
// cancelled in time never runs and is destroyed; one that ran, a second cancel and a handle
// of another engine are refused.
TEST(OneThreadEventEngineTest, TimersRunInDeadlineOrderAndCancel) {
  base::FakeClock clock;
  auto engine = pluginkit::NewOneThreadEventEngine(clock);
  auto other = pluginkit::NewOneThreadEventEngine(clock);
  Record r;
  auto dropped = std::make_shared<int>(0);

  engine->RunAfter(10s, [&] { r.Add("10s"); });
  engine->RunAfter(5s, [&] { r.Add("5s-a"); });
  engine->RunAfter(5s, [&] { r.Add("5s-b"); });
  ee::EventEngine::TaskHandle cancelled = engine->RunAfter(7s, [&, keep = dropped] { r.Add("7s"); });
  ee::EventEngine::TaskHandle later = engine->RunAfter(-1s, [&] { r.Add("now"); });

  ASSERT_TRUE(Eventually([&] { return r.Get().size() == 1; }));
  EXPECT_EQ(r.Get(), std::vector<std::string>{"now"});
  EXPECT_FALSE(engine->Cancel(later));  // already ran

  EXPECT_FALSE(other->Cancel(cancelled));  // not that engine's
  EXPECT_TRUE(engine->Cancel(cancelled));
  EXPECT_FALSE(engine->Cancel(cancelled));
  EXPECT_EQ(dropped.use_count(), 1) << "a cancelled task is destroyed";

  clock.Advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.Get().size(), 1u) << "nothing is due before 5 s";
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return r.Get().size() == 3; }));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return r.Get().size() == 4; }));
  EXPECT_EQ(r.Get(), (std::vector<std::string>{"now", "5s-a", "5s-b", "10s"}));
}

// The engine has no network side: a connection attempt and a name lookup fail through their
// callbacks, a listener is refused at once.
TEST(OneThreadEventEngineTest, RefusesNetworkWork) {
  base::FakeClock clock;
  auto engine = pluginkit::NewOneThreadEventEngine(clock);
  std::atomic<int> failed{0};
  auto resolver = engine->GetDNSResolver({});
  resolver->LookupHostname(
      [&](absl::StatusOr<std::vector<ee::EventEngine::ResolvedAddress>> r) {
        if (!r.ok()) ++failed;
      },
      "localhost", "80", 1s);
  ASSERT_TRUE(Eventually([&] { return failed == 1; }));
  struct NoConfig final : ee::EndpointConfig {
    absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
    absl::optional<absl::string_view> GetString(absl::string_view) const override { return absl::nullopt; }
    void* GetVoidPointer(absl::string_view) const override { return nullptr; }
  } config;
  EXPECT_FALSE(engine->CreateListener(nullptr, nullptr, config, nullptr).ok());
}

class Controller final : public plugin::GRPCController::Service {
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override { return grpc::Status::OK; }
};

// A process whose default engine is this one still makes calls: a client on a descriptor it
// connected itself (how the agent's channels to its plugins are made), with a deadline.
// The library creates no engine of its own: no thread but the process's, the library's
// executors and timers, and at most the one engine thread.
TEST(OneThreadEventEngineTest, CallsWorkWithTheEngineInstalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the library not started yet
  EXPECT_EXIT(
      {
        pluginkit::UseOneThreadEventEngine();
        char dir[] = "/tmp/kvee.XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::_Exit(3);
        const std::string path = std::string(dir) + "/s";
        Controller service;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
        builder.RegisterService(&service);
        std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (server == nullptr || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
        std::filesystem::remove_all(dir);
        auto channel = grpc::CreateInsecureChannelFromFd("unix:" + path, fd);
        auto stub = plugin::GRPCController::NewStub(channel);
        for (int i = 0; i < 20; ++i) {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + 60s);
          plugin::Empty in;
          plugin::Empty out;
          if (!stub->Shutdown(&ctx, in, &out).ok()) std::_Exit(4);
        }
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(e.path() / "comm");
          std::string name;
          std::getline(comm, name);
          if (name == "event_engine" || name == "timer_manager") std::_Exit(5);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
