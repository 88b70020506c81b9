// The calls that block their thread refuse to run on a fiber in a build with
// assertions: a route that forgot to run on the workers fails loudly in the
// tests instead of stalling an I/O thread's other connections.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/auth/password.hpp"
#include "platform/context.hpp"
#include "platform/fair_queue.hpp"
#include "platform/fiber.hpp"
#include "platform/mail/outbox.hpp"
#include "platform/mail/sender.hpp"
#include "platform/outbound.hpp"
#include "platform/slots.hpp"
#include "platform/worker_pool.hpp"

namespace fiber = platform::fiber;

namespace {

#ifndef NDEBUG
// A loop that is never run: the fiber under test ends, or dies, before it
// would wait.
class IdleLoop final : public fiber::Loop {
 public:
  void WatchFd(int, short, fiber::Clock::time_point, std::function<void(short)>) override {}
  void At(fiber::Clock::time_point, std::function<void()>) override {}
  void Post(std::function<void()>) override {}
};

void OnAFiber(const std::function<void()>& body) {
  IdleLoop loop;
  fiber::Start(loop, body);
}

TEST(PlacementDeathTest, EveryBlockingPrimitiveFailsOnAFiber) {
  struct Case {
    const char* name;
    std::function<void()> call;  // runs on the fiber
  };
  const Case cases[] = {
      {"Slots::Enter",
       [] {
         platform::Slots slots(1, 1);
         (void)slots.Enter(*platform::Context::Background());
       }},
      {"a password derivation",
       [] {
         auth::PasswordConfig cheap;
         cheap.Memory = 8;
         cheap.Iterations = 1;
         cheap.Parallelism = 1;
         (void)auth::HashPasswordWithConfig("Secret-123", cheap);
       }},
      {"a password derivation",
       [] { (void)auth::VerifyPassword("Secret-123", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$a2V5a2V5a2V5a2V5"); }},
      {"an outbound transfer",
       [] {
         platform::outbound::Request req;
         req.url = "http://127.0.0.1:1/";
         (void)platform::outbound::Call(*platform::Context::Background(), req);
       }},
      {"a mail delivery",
       [] {
         email::Settings s;
         s.Enabled = true;
         s.Host = "127.0.0.1";
         s.Port = 1;
         s.Username = "user";
         s.From = "from@example.com";
         email::Sender sender(s);
         (void)sender.Send(*platform::Context::Background(), "to@example.com", "subject", "body");
       }},
      {"WorkerPool::Stop",
       [] {
         platform::WorkerPool pool(1);
         pool.Stop();
       }},
      {"FairQueue::Stop",
       [] {
         platform::FairQueue queue(1, {});
         queue.Stop();
       }},
      {"Outbox::Drain",
       [] {
         email::Outbox outbox({});
         outbox.Drain();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(OnAFiber(c.call), std::string("blocks its thread ran on a fiber of an I/O thread: ") + c.name);
  }
}
#endif

}  // namespace
