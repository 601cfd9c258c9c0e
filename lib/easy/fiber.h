// A fiber: a function running on a stack of its own that can hand control
// back to whoever resumed it and later go on where it stopped. The multi
// handle runs each transfer in one, so engines keep their straight-line
// code while many transfers share a thread. Switching is Boost.Context's:
// registers only, no system call (ucontext's swapcontext also saves the
// signal mask, a system call each way).
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <vector>

namespace zarn {

// Fiber stacks kept for the next fiber: mapping, guarding and first
// touching a stack costs more than a small transfer does.
class FiberStacks {
 public:
  FiberStacks() = default;
  ~FiberStacks();
  FiberStacks(const FiberStacks&) = delete;
  FiberStacks& operator=(const FiberStacks&) = delete;

  // The low end of a stack of Fiber::kStackSize bytes above a guard page;
  // null when none can be mapped.
  void* take();
  void give_back(void* stack);

 private:
  static constexpr size_t kKeep = 64;
  std::vector<void*> free_;
};

// What unwinds a fiber destroyed before its body returned: a handler that
// catches everything inside a fiber must let it pass.
using FiberUnwinding = boost::context::detail::forced_unwind;

class Fiber {
 public:
  using Body = void (*)(void* arg);

  // The stack is reserved, not committed: a transfer touches a few pages of
  // it, which is all it costs in resident memory.
  static constexpr size_t kStackSize = 256 * 1024;

  Fiber(Body body, void* arg, FiberStacks& stacks);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  bool valid() const { return valid_; }
  // Runs the fiber until it yields or its body returns.
  void resume();
  // From inside the fiber: back to the resume() that ran it.
  void yield();
  bool finished() const { return finished_; }

 private:
  boost::context::fiber run(boost::context::fiber&& caller);

  Body body_;
  void* arg_;
  void* stack_low_ = nullptr;  // for the sanitizer's bookkeeping
  boost::context::fiber own_;     // where resume() goes on
  boost::context::fiber caller_;  // where yield() goes back to
  bool valid_ = false;
  bool finished_ = false;
  // Sanitizer bookkeeping of the stack being switched to and from.
  void* caller_fake_stack_ = nullptr;
  void* fiber_fake_stack_ = nullptr;
  const void* caller_stack_bottom_ = nullptr;
  size_t caller_stack_size_ = 0;
  void* tsan_fiber_ = nullptr;   // the thread sanitizer's context of this stack
  void* tsan_caller_ = nullptr;  // and of the one that resumed it
};

}  // namespace zarn
