#pragma once
// Mail sent apart from the request that asks for it: a bounded queue served
// by a few threads of its own, so that a request answers without waiting for
// the mail server, in the same time whether it sends a mail or not.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace email {

class Outbox {
 public:
  struct Options {
    // Mails waiting at most; more are refused. The reset flows send one mail
    // an account a minute, so this holds a minute's mail for that many
    // accounts while the mail server is slow.
    size_t capacity = 2048;
    size_t senders = 2;  // threads sending at once
    std::chrono::milliseconds drain_timeout{10000};
  };
  // Sends one mail; its failure goes to the mail's OnFailure.
  using Job = std::function<platform::Expected<void>()>;
  // Told why a mail was not sent: its own failure, a full queue, or a stop.
  using OnFailure = std::function<void(const platform::Error&)>;

  explicit Outbox(Options options);
  // Drains.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues a mail without blocking. When the queue is full, or draining,
  // on_failure is told at once and false given.
  bool Push(Job job, OnFailure on_failure);
  // Stops taking mails, sends the queued ones and ends the threads; what has
  // not started within drain_timeout is given up (each told to its
  // on_failure). A mail being sent then finishes first. Safe to call more
  // than once.
  void Drain();
  // Mails queued or being sent right now.
  [[nodiscard]] size_t Pending() const;

 private:
  struct Mail {
    Job job;
    OnFailure on_failure;
  };
  void Run();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Mail> queue_;
  size_t in_flight_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace email
