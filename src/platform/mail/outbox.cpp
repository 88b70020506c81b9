/*
 * Runs mail jobs on a fixed set of threads fed from one bounded queue. Push appends under mu_ and
 * wakes one thread; Run takes a job out, calls it with mu_ released and reports a failure through
 * Tell. Drain closes the queue and sets a deadline; the first thread to find mails still queued
 * after it takes them all and reports each as not sent.
 */
#include "platform/mail/outbox.hpp"

#include <exception>
#include <utility>

#include "platform/fiber.hpp"
#include "platform/log/log.hpp"

namespace email {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;

namespace {

void Tell(const Outbox::OnFailure& on_failure, const platform::Error& why) {
  if (!on_failure) return;
  try {
    on_failure(why);
  } catch (...) {
    // A report of a failure must not take a thread down.
  }
}

}  // namespace

// A capacity or sender count of 0 becomes 1, as otherwise no mail could be queued or sent.
Outbox::Outbox(Options options)
    : options_{options.capacity == 0 ? 1 : options.capacity, options.senders == 0 ? 1 : options.senders,
               options.drain_timeout} {
  threads_.reserve(options_.senders);
  for (size_t i = 0; i < options_.senders; ++i) threads_.emplace_back([this] { Run(); });
}

Outbox::~Outbox() { Drain(); }

bool Outbox::Push(Job job, OnFailure on_failure) {
  const char* refusal = nullptr;
  const char* event = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refusal = "mail outbox closed";
      event = "Mail outbox closed, mail dropped";
    } else if (queue_.size() >= options_.capacity) {
      refusal = "mail outbox full";
      event = "Mail outbox full, mail dropped";
    } else {
      // on_failure is moved from only on this branch, so the refusal path below can still call it.
      queue_.push_back(Mail{std::move(job), std::move(on_failure)});
    }
  }
  // Done after mu_ is released, so that a callback may call Pending without a deadlock.
  if (refusal) {
    log::Warn().Msg(event);
    Tell(on_failure, platform::Error(refusal));
    return false;
  }
  cv_.notify_one();
  return true;
}

void Outbox::Drain() {
  // The join waits for the mails being sent.
  platform::fiber::MustNotBlock("Outbox::Drain (joins its threads)");
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      // Set by the first call only: a later Drain does not extend the time.
      deadline_ = Clock::now() + options_.drain_timeout;
    }
  }
  cv_.notify_all();
  std::lock_guard join_lock(join_mu_);
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

size_t Outbox::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + in_flight_;
}

void Outbox::Run() {
  for (;;) {
    Mail mail;
    std::deque<Mail> given_up;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      if (closed_ && Clock::now() >= deadline_) {
        given_up.swap(queue_);
      } else {
        mail = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock as the pop, so Pending does not miss a mail between queue
        // and sending.
        ++in_flight_;
      }
    }
    if (!given_up.empty()) {
      log::Error().Int("mails", static_cast<int64_t>(given_up.size())).Msg("Mail outbox stopped, mails not sent");
      for (const auto& m : given_up) Tell(m.on_failure, platform::Error("mail outbox stopped before sending"));
      // The next pass finds the queue empty and closed_ set, which ends this thread.
      continue;
    }
    try {
      if (auto sent = mail.job(); !sent) Tell(mail.on_failure, sent.error());
    } catch (const std::exception& e) {
      log::Error().Err(e.what()).Msg("Mail sender failed");
      Tell(mail.on_failure, platform::Error(e.what()));
    } catch (...) {
      log::Error().Msg("Mail sender failed");
      Tell(mail.on_failure, platform::Error("mail sender failed"));
    }
    std::lock_guard lock(mu_);
    --in_flight_;
  }
}

}  // namespace email
