// A fiber: a function running on a stack of its own that can hand control
// back to whoever resumed it and later go on where it stopped. The multi
// handle runs each transfer in one, so engines keep their straight-line
// code while many transfers share a thread.
#pragma once

#include <ucontext.h>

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

  // A stack of Fiber::kStackSize bytes above a guard page; null when none
  // can be mapped.
  void* take();
  void give_back(void* stack);

 private:
  static constexpr size_t kKeep = 64;
  std::vector<void*> free_;
};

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

  bool valid() const { return stack_ != nullptr; }
  // Runs the fiber until it yields or its body returns.
  void resume();
  // From inside the fiber: back to the resume() that ran it.
  void yield();
  bool finished() const { return finished_; }

 private:
  static void entry(unsigned int high, unsigned int low);

  Body body_;
  void* arg_;
  FiberStacks& stacks_;
  void* stack_ = nullptr;   // the usable part, above its guard page
  ucontext_t own_{};
  ucontext_t caller_{};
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
