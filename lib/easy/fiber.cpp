/*
 * Switches between two stacks by moving continuations: resume() enters own_ and stores where the
 * fiber stopped, yield() enters caller_ and stores where it was resumed from. Construction takes a
 * stack from the pool but runs nothing of the body; the first resume() enters run(). The stack
 * goes back to the pool when the body returns or an unfinished fiber is destroyed, so the pool
 * must outlive its fibers. In sanitizer builds the switches are also announced.
 */
#include "easy/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_FIBER_ASAN 1
#endif
#endif

#ifdef ZARN_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define ZARN_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_FIBER_TSAN 1
#endif
#endif

#ifdef ZARN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zarn {

namespace {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void unmap_stack(void* low) {
  // The mapping starts one page below the address handed out: with 4096-byte pages, 266240 bytes
  // are unmapped from low - 4096.
  munmap(static_cast<char*>(low) - page_size(), Fiber::kStackSize + page_size());
}

// Hands Boost.Context the pool's stacks (it keeps its own record at the top).
class PooledStack {
 public:
  PooledStack(FiberStacks& pool, void*& low) : pool_(&pool), low_(&low) {}
  boost::context::stack_context allocate() {
    void* low = pool_->take();
    // The throw carries the failure through Boost to the Fiber constructor, which turns it into
    // valid() being false.
    if (!low) throw std::bad_alloc();
    *low_ = low;
    boost::context::stack_context stack;
    stack.size = Fiber::kStackSize;
    // Stacks grow down, so sp is the high end. With low 0x10000 and size 0x40000 it is 0x50000,
    // and deallocate() subtracts the size to get 0x10000 back.
    stack.sp = static_cast<char*>(low) + Fiber::kStackSize;
    return stack;
  }
  void deallocate(boost::context::stack_context& stack) noexcept {
    pool_->give_back(static_cast<char*>(stack.sp) - stack.size);
  }

 private:
  FiberStacks* pool_;
  void** low_;
};

}  // namespace

FiberStacks::~FiberStacks() {
  for (void* stack : free_) unmap_stack(stack);
}

void* FiberStacks::take() {
  if (!free_.empty()) {
    void* stack = free_.back();
    free_.pop_back();
    return stack;
  }
  const size_t page = page_size();
  void* area = mmap(nullptr, Fiber::kStackSize + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  // A stack overflow hits the guard page instead of another fiber's stack.
  mprotect(area, page, PROT_NONE);
  return static_cast<char*>(area) + page;
}

void FiberStacks::give_back(void* stack) {
  if (free_.size() < kKeep) {
    free_.push_back(stack);
    return;
  }
  unmap_stack(stack);
}

Fiber::Fiber(Body body, void* arg, FiberStacks& stacks) : body_(body), arg_(arg) {
  try {
    own_ = boost::context::fiber(std::allocator_arg, PooledStack(stacks, stack_low_),
                                 [this](boost::context::fiber&& caller) {
                                   return run(std::move(caller));
                                 });
    valid_ = true;
  } catch (const std::bad_alloc&) {
    valid_ = false;
  }
#ifdef ZARN_FIBER_TSAN
  // The thread sanitizer keeps a context per stack; switches are announced.
  if (valid_) tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef ZARN_FIBER_TSAN
  if (tsan_fiber_) __tsan_destroy_fiber(tsan_fiber_);
#endif
}

boost::context::fiber Fiber::run(boost::context::fiber&& caller) {
  caller_ = std::move(caller);
#ifdef ZARN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &caller_stack_bottom_, &caller_stack_size_);
#endif
  // FiberUnwinding may leave the body, when own_ is destroyed while the fiber is suspended in
  // yield(); finished_ then stays false. Boost's entry code catches that type alone, so another
  // exception escaping here would end the program.
  body_(arg_);
  finished_ = true;
#ifdef ZARN_FIBER_TSAN
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
#ifdef ZARN_FIBER_ASAN
  // Leaving for good: the sanitizer may drop this stack's bookkeeping.
  __sanitizer_start_switch_fiber(nullptr, caller_stack_bottom_, caller_stack_size_);
#endif
  return std::move(caller_);
}

void Fiber::resume() {
  if (finished_ || !valid_ || !own_) return;
#ifdef ZARN_FIBER_ASAN
  __sanitizer_start_switch_fiber(&caller_fake_stack_, stack_low_, kStackSize);
#endif
#ifdef ZARN_FIBER_TSAN
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  // Resuming consumes the continuation, so the one it returns must be stored for the next call. It
  // is empty once the body has returned.
  own_ = std::move(own_).resume();
#ifdef ZARN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
}

void Fiber::yield() {
#ifdef ZARN_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fiber_fake_stack_, caller_stack_bottom_, caller_stack_size_);
#endif
#ifdef ZARN_FIBER_TSAN
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  caller_ = std::move(caller_).resume();
#ifdef ZARN_FIBER_ASAN
  // The next resume() may come from a different stack, so the caller's bounds are fetched anew.
  __sanitizer_finish_switch_fiber(fiber_fake_stack_, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

}  // namespace zarn
